// The download policy (server waits, retry reasons and back-off), the writer
// of new model files and the Hub's addresses and model descriptions.
#include "internal/hubdownload/download.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/actionerrors/actionerrors.h"
#include "internal/http/sniff.h"
#include "internal/hubdownload/huggingface.h"
#include "testing/fakehub/fakehub.h"
#include "testing/tempdir/tempdir.h"

namespace halyx::hubdownload {
namespace {

using halyx::testing_support::FakeHub;

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The code and the sentence for the user, as a failed job shows them.
std::string failure(const errs::Error& err) {
  auto e = actionerrors::actionErrorOf(err);
  return e.Code + ": " + e.Message;
}

template <class T>
std::string failure(const errs::Result<T>& r) {
  if (r) return "no failure";
  return failure(r.error());
}

TEST(DownloadPolicyTest, ServerWaitReadsRetryAfterAndRateLimit) {
  const auto now = timex::system_clock()->now();
  struct Case {
    std::string retry_after, rate_limit;
    std::chrono::seconds want;
  } cases[] = {
      {"2", "", std::chrono::seconds(2)},
      {"0", "", std::chrono::seconds(0)},
      {"-5", "", std::chrono::seconds(0)},
      {"Mon, 02 Jan 2006 15:04:05 GMT", "", std::chrono::seconds(0)},
      {"10", "limit=5; t=30", std::chrono::seconds(30)},
      {"10", "t=3", std::chrono::seconds(10)},
      {"600", "", std::chrono::seconds(300)},
      {"soon", "", std::chrono::seconds(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retry_after + " / " + c.rate_limit);
    http::Header h;
    if (!c.retry_after.empty()) h.set("Retry-After", c.retry_after);
    if (!c.rate_limit.empty()) h.set("RateLimit", c.rate_limit);
    EXPECT_EQ(downloadServerWait(h, now), c.want);
  }
  http::Header future;
  future.set("Retry-After", http::format_http_date(now.add(std::chrono::seconds(120))));
  auto wait = downloadServerWait(future, now);
  EXPECT_GT(wait, std::chrono::seconds(118));
  EXPECT_LE(wait, std::chrono::seconds(120));
}

TEST(DownloadPolicyTest, RetryReasonsInOrder) {
  auto status = [](int code) { return errs::typed(downloadStatusError{code, {}}); };
  struct Case {
    std::string name;
    errs::Error err;
    std::string want;
  } cases[] = {
      {"stall", errs::join(errDownloadStalled, errs::New("x")), "stalled"},
      {"integrity", errs::wrap(errDownloadIntegrity, "short"), "integrity"},
      {"503", status(503), "server_error"},
      {"408", status(408), "server_error"},
      {"429", status(429), "rate_limited"},
      {"404", status(404), ""},
      {"disk full", errs::from_errno(ENOSPC, "write"), ""},
      {"reset", errs::from_errno(ECONNRESET, "read"), "network"},
      {"text", errs::New("http2: stream error"), "network"},
      {"spent", downloadSpent(status(503)), ""},
      {"other", errs::New("nope"), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(downloadRetryReason(ctx::background(), c.err), c.want) << c.name;
  }
  auto [ended, cancel] = ctx::with_cancel(ctx::background());
  cancel();
  EXPECT_EQ(downloadRetryReason(ended, status(503)), "");
}

TEST(DownloadPolicyTest, RetryLoopAnnouncesAttemptsTwoToEightAndReturnsTheLastError) {
  downloadSettings().RetryBaseWait = std::chrono::milliseconds(1);
  downloadSettings().RetryMaxWait = std::chrono::milliseconds(2);
  std::vector<int> announced;
  DownloadRetryObserver observer = [&](const DownloadRetryNotice& n) { announced.push_back(n.Attempt); };
  int calls = 0;
  errs::Error last;
  auto st = retryDownload(withDownloadRetryObserver(ctx::background(), observer), [&](int attempt) {
    ++calls;
    last = errs::Error::make(fmt::format("attempt {}", attempt), {errs::typed(downloadStatusError{500, {}})});
    return errs::Status(errs::fail(last));
  });
  downloadSettings() = DownloadSettings{};
  ASSERT_FALSE(st);
  EXPECT_EQ(calls, 8);
  EXPECT_TRUE(st.error() == last);
  EXPECT_EQ(announced, (std::vector<int>{2, 3, 4, 5, 6, 7, 8}));

  // The back-off doubles to its cap: half of it plus jitter below half.
  for (int attempt = 1; attempt <= 7; ++attempt) {
    auto plan = downloadRetryDelay(ctx::background(), errs::typed(downloadStatusError{500, {}}), attempt);
    auto backoff = std::min<timex::Duration>(std::chrono::seconds(1) * (1 << (attempt - 1)), std::chrono::seconds(60));
    EXPECT_GE(plan.delay, backoff / 2) << attempt;
    EXPECT_LT(plan.delay, backoff) << attempt;
  }
  auto server = downloadRetryDelay(ctx::background(), errs::typed(downloadStatusError{429, std::chrono::seconds(300)}), 1);
  EXPECT_GE(server.delay, std::chrono::seconds(300));
  EXPECT_LT(server.delay, std::chrono::seconds(330));
}

TEST(DownloadWriterTest, ByteLimitAndExistingTargets) {
  halyx::testing::TempDir dir("halyx-write");
  struct Case {
    size_t size;
    bool ok;
  } cases[] = {{100, true}, {101, false}};
  for (const auto& c : cases) {
    const std::string path = dir.file("sub/m" + std::to_string(c.size) + ".gguf");
    http::StringBody body(std::string(c.size, 'x'));
    auto r = writeManagedModelFileWithDigest(ctx::background(), path, body, 100, llamaCppFileWriteMessages());
    EXPECT_EQ(r.has_value(), c.ok) << c.size;
    EXPECT_EQ(exists(path), c.ok) << c.size;
    if (!c.ok) {
      EXPECT_EQ(failure(r), "MODEL_ACTION_REQUEST_FAILED: llama.cpp file exceeded the 100 byte download limit.");
    }
    if (c.ok) {
      EXPECT_EQ(r->digest, "sha256:" + FakeHub::sha256_hex(std::string(100, 'x')));
    }
  }
  struct stat st{};
  ASSERT_EQ(::stat(dir.file("sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(dir.file("sub/m100.gguf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  http::StringBody again("y");
  auto r = writeManagedModelFileWithDigest(ctx::background(), dir.file("sub/m100.gguf"), again, 0,
                                           llamaCppFileWriteMessages());
  EXPECT_EQ(failure(r), "MODEL_ACTION_UNSUPPORTED: llama.cpp target model already exists.");
  EXPECT_EQ(halyx::testing::read_file(dir.file("sub/m100.gguf")), std::string(100, 'x'));
}

TEST(HubInfoTest, AddressesAndReplies) {
  EXPECT_EQ(*huggingFaceModelInfoURL("https://hub.example/mirror/", "owner/name", "main"),
            "https://hub.example/mirror/api/models/owner/name/revision/main?blobs=true&expand=siblings&expand=sha&"
            "expand=tags&expand=library_name&expand=pipeline_tag&expand=cardData");
  EXPECT_EQ(*huggingFaceResolveURL("https://hub.example", "owner/name", "main", "sub/model.gguf"),
            "https://hub.example/owner/name/resolve/main/sub/model.gguf");
  EXPECT_EQ(*huggingFaceResolveURL("https://hub.example", "owner/name", "main", "a b.gguf"),
            "https://hub.example/owner/name/resolve/main/a%20b.gguf");
  for (std::string bad : {"http://hub.example", "https://hub.example/?q=1", "https://u@hub.example", "hub.example",
                          "https://hub.example/#f"}) {
    EXPECT_EQ(failure(huggingFaceModelInfoURL(bad, "o/n", "main")),
              "MODEL_ACTION_UNSUPPORTED: Hugging Face base URL is invalid.")
        << bad;
  }
  auto info = decodeHuggingFaceModelInfo(
      R"({"modelId":"o/n","sha":" abc ","cardData":{"license":" mit "},"siblings":[{"rfilename":"a","size":null},{"rfilename":"b","size":0}]})");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->ID, "o/n");
  EXPECT_EQ(info->SHA, "abc");
  EXPECT_EQ(info->License, "mit");
  EXPECT_FALSE(info->Siblings[0].Size.has_value());
  EXPECT_EQ(info->Siblings[1].Size, 0);
  EXPECT_EQ(failure(decodeHuggingFaceModelInfo(R"({"id":"o/n","sha":"  "})")),
            "MODEL_ACTION_INVALID_RESPONSE: Hugging Face model metadata did not include an id and sha.");
  EXPECT_EQ(failure(decodeHuggingFaceModelInfo("[1]")),
            "MODEL_ACTION_INVALID_RESPONSE: Hugging Face model metadata was invalid.");
}

}  // namespace
}  // namespace halyx::hubdownload
