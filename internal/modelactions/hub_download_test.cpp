// Hub downloads against a fake Hub on loopback TLS (with a second authority
// as the redirect target), with real files in a temporary model cache.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "internal/fileio/fileio.h"
#include "internal/http/sniff.h"
#include "internal/modelactions/fixture_test.h"
#include "internal/modelactions/hub_fixture_test.h"
#include "internal/modelactions/llamacpp_pull.h"
#include "internal/modelactions/runner.h"
#include "internal/providers/client_bridge.h"
#include "internal/store/store.h"
#include "testing/fakehub/fakehub.h"
#include "testing/ggufwriter/ggufwriter.h"
#include "testing/tempdir/tempdir.h"

namespace halyx::modelactions {
namespace {

namespace json = boost::json;
using halyx::testing_support::FakeHub;

constexpr int64_t MiB = int64_t{1} << 20;
const std::string kSHA = "0123456789abcdef0123456789abcdef01234567";

using hub_fixture::pattern;
using hub_fixture::trusting_client;

// Waits for a condition that another thread makes true.
class Signal {
 public:
  void notify(std::function<void()> change = nullptr) {
    std::lock_guard lock(mu_);
    if (change) change();
    cv_.notify_all();
  }
  bool wait(const std::function<bool()>& ready, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, ready);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    huggingFaceModelDownloadBaseURL() = hub.base_url();
    downloadSettings().RetryBaseWait = std::chrono::milliseconds(1);
    downloadSettings().RetryMaxWait = std::chrono::milliseconds(4);
    executor->SetDownloadClient(trusting_client(hub));
    service.ID = "llamacpp";
    service.Name = "llama.cpp";
    service.Kind = std::string(domain::ProviderKindLlamaCpp);
    hub.add_repo("owner/repo", kSHA, " apache-2.0 ");
  }
  void TearDown() override {
    downloadSettings() = DownloadSettings{};
    huggingFaceModelDownloadBaseURL() = "https://huggingface.co";
  }
  errs::Result<ActionResult> pull(const std::string& model, const ctx::Context& c = ctx::background(),
                                  ProgressReporter report = nullptr) {
    ActionOptions o;
    o.Model = model;
    o.ReportProgress = std::move(report);
    return executor->Execute(c, service, "pull", o);
  }
  std::string target(const std::string& model) { return cache.file("llamacpp/" + model); }
  // "Range" values of the file requests one authority answered.
  std::vector<std::string> ranges(const std::string& server) {
    std::vector<std::string> out;
    for (const auto& r : hub.file_requests()) {
      if (r.server == server) out.push_back(r.range);
    }
    return out;
  }

  FakeHub hub;
  halyx::testing::TempDir cache{"halyx-hub"};
  std::shared_ptr<LocalActionExecutor> executor =
      NewLocalActionExecutorWithOptions(nullptr, LocalActionExecutorOptions{cache.path(), ""});
  domain::Service service;
};

TEST_F(HubTest, TwentyMiBPullProbesOnceFetchesOneChunkAndRecordsTheDigest) {
  const std::string content = pattern(20 * MiB);
  hub.add_file("owner/repo", "model-Q4_K_M.gguf", FakeHub::File{.content = content, .redirect = true});
  std::vector<int> progress;
  auto r = pull("owner/repo/model-Q4_K_M.gguf", ctx::background(), [&](int p, const json::object&) -> errs::Status {
    progress.push_back(p);
    return {};
  });
  ASSERT_TRUE(r) << r.error().message();
  // The hub redirects both requests to its storage host, which answers them.
  EXPECT_EQ(ranges("storage"), (std::vector<std::string>{"bytes=0-16777215", "bytes=16777216-20971519"}));
  // Only the probe goes through the hub: the chunk goes straight to the
  // storage address the probe was redirected to.
  EXPECT_EQ(ranges("hub"), (std::vector<std::string>{"bytes=0-16777215"}));
  for (const auto& req : hub.file_requests()) {
    EXPECT_NE(req.target.find("/resolve/" + kSHA + "/"), std::string::npos) << req.target;
  }
  const std::string path = target("owner/repo/model-Q4_K_M.gguf");
  EXPECT_EQ(halyx::testing::read_file(path), content);
  EXPECT_FALSE(exists(path + ".part"));
  EXPECT_FALSE(exists(path + ".part.resume"));
  const auto& md = r->Model->Metadata;
  EXPECT_EQ(md.at("artifactDigest").as_string(), "sha256:" + FakeHub::sha256_hex(content));
  EXPECT_EQ(md.at("sourceCommit").as_string(), kSHA);
  EXPECT_EQ(md.at("sourceRevision"), "main");
  EXPECT_EQ(md.at("license"), "apache-2.0");
  EXPECT_EQ(r->Model->ID, "llamacpp/owner/repo/model-Q4_K_M.gguf");
  EXPECT_EQ(r->Details.at("importedBytes"), 20 * MiB);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), 10);
  EXPECT_EQ(progress.back(), 90);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
}

TEST_F(HubTest, RefusedStorageAddressSendsTheChunkBackThroughTheHub) {
  const std::string content = pattern(17 * MiB);
  hub.add_file("owner/repo", "m.gguf", FakeHub::File{.content = content, .redirect = true});
  std::atomic<int> refused{0};
  hub.script([&](const FakeHub::Request& req) -> std::optional<FakeHub::Reply> {
    if (req.server == "storage" && req.range.starts_with("bytes=16777216-") && refused++ == 0) {
      return FakeHub::Reply{403, "expired"};
    }
    return std::nullopt;
  });
  std::vector<DownloadRetryNotice> notices;
  DownloadRetryObserver observer = [&](const DownloadRetryNotice& n) { notices.push_back(n); };
  auto r = pull("owner/repo/m.gguf", withDownloadRetryObserver(ctx::background(), observer));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ranges("hub"), (std::vector<std::string>{"bytes=0-16777215", "bytes=16777216-17825791"}));
  EXPECT_EQ(ranges("storage"),
            (std::vector<std::string>{"bytes=0-16777215", "bytes=16777216-17825791", "bytes=16777216-17825791"}));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].Reason, "server_error");
  EXPECT_EQ(halyx::testing::read_file(target("owner/repo/m.gguf")), content);
}

TEST_F(HubTest, SilentBodyIsCutByTheIdleWatchdog) {
  downloadSettings().IdleTimeout = std::chrono::milliseconds(200);
  downloadSettings().MaxAttempts = 1;
  hub.add_file("owner/repo", "m.gguf", FakeHub::File{.content = "GGUF"});
  // The server's thread may still be in the hold when the test ends: what it
  // waits on is shared with it, not left on this stack.
  auto done = std::make_shared<Signal>();
  auto finished = std::make_shared<bool>(false);
  hub.script([done, finished](const FakeHub::Request& req) -> std::optional<FakeHub::Reply> {
    if (req.range.empty()) return std::nullopt;
    FakeHub::Reply reply{200, "GGUF body that stops"};
    reply.hold_after = 4;
    reply.hold = [done, finished] { done->wait([&] { return *finished; }); };
    return reply;
  });
  auto r = pull("owner/repo/m.gguf");
  done->notify([&] { *finished = true; });
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::is(r.error(), errDownloadStalled)) << r.error().message();
  EXPECT_EQ(downloadRetryReason(ctx::background(), r.error()), "stalled");
  EXPECT_FALSE(exists(target("owner/repo/m.gguf")));
}

TEST_F(HubTest, RetryingPullShowsInTheJob) {
  halyx::testing::TempDir state_dir("halyx-hub-state");
  auto opened = store::SQLiteStore::OpenSQLite(ctx::background(), state_dir.file("state.db"));
  ASSERT_TRUE(opened) << opened.error().message();
  auto state = std::make_shared<store::SQLiteStore>(std::move(*opened));
  auto runner = NewActionRunner(ctx::background(), state, executor, nullptr);
  ASSERT_TRUE(state->PutProvider(ctx::background(), localProviderForService(service)));
  hub.add_file("owner/repo", "m.gguf", FakeHub::File{.content = "GGUF tiny"});
  std::atomic<int> calls{0};
  std::string seen;
  hub.script([&](const FakeHub::Request& req) -> std::optional<FakeHub::Reply> {
    if (req.range.empty()) return std::nullopt;
    if (calls++ == 0) return FakeHub::Reply{503, "busy", {{"Retry-After", "1"}}};
    // The retry: the job shows what it is waiting for.
    if (auto job = state->FindJob(ctx::background(), "job-pull"); job && *job) {
      seen = json::serialize((*job)->Metadata);
    }
    return std::nullopt;
  });
  ActionRequest request;
  request.Job = domain::Job{"job-pull", "model.pull", std::string(domain::JobStateQueued), 0, {}};
  ASSERT_TRUE(state->PutJob(ctx::background(), request.Job));
  request.Service = service;
  request.Action = "pull";
  request.Model = "owner/repo/m.gguf";
  ASSERT_TRUE(runner->Run(ctx::background(), request));
  auto job = state->FindJob(ctx::background(), "job-pull");
  ASSERT_TRUE(job && *job);
  EXPECT_EQ((*job)->State, "succeeded");
  EXPECT_FALSE((*job)->Metadata.contains("downloadPhase"));
  auto md = jsonx::parse(seen);
  ASSERT_TRUE(md && md->is_object()) << seen;
  EXPECT_EQ(md->at("downloadPhase"), "retrying");
  EXPECT_EQ(md->at("downloadRetryAttempt"), 2);
  EXPECT_EQ(md->at("downloadRetryReason"), "server_error");
  EXPECT_TRUE(md->as_object().contains("downloadRetryAt"));
  runner->Close();
  (void)state->Close();
}

TEST_F(HubTest, InterruptedRangedPullResumesOnlyTheMissingChunks) {
  const std::string content = pattern(64 * MiB);
  hub.add_file("owner/repo", "big.gguf", FakeHub::File{.content = content});
  const std::string path = target("owner/repo/big.gguf");
  // First pull: the last two chunks are refused, but only once chunk 0 is on
  // disk and in the resume record.
  std::atomic<bool> refuse{true};
  hub.script([&](const FakeHub::Request& req) -> std::optional<FakeHub::Reply> {
    if (!refuse || req.range.empty() || req.range.starts_with("bytes=0-") || req.range.starts_with("bytes=16777216-")) {
      return std::nullopt;
    }
    // Refused only once chunk 0 stands in the resume record.
    (void)halyx::testing::wait_for_file_until(
        path + ".part.resume",
        [](const std::filesystem::path& p) {
          return halyx::testing::read_file(p.string()).find("\n    0") != std::string::npos;
        },
        std::chrono::seconds(30));
    return FakeHub::Reply{404, "gone"};
  });
  auto first = pull("owner/repo/big.gguf");
  ASSERT_FALSE(first);
  EXPECT_EQ(failure(first.error()), "MODEL_ACTION_REQUEST_FAILED: Model file download was rejected.");
  EXPECT_FALSE(exists(path));
  ASSERT_TRUE(exists(path + ".part"));
  const std::string record = halyx::testing::read_file(path + ".part.resume");
  auto parsed = jsonx::parse(record);
  ASSERT_TRUE(parsed) << record;
  EXPECT_EQ(parsed->at("version"), 1);
  EXPECT_EQ(parsed->at("etag"), "\"etag-1\"");
  EXPECT_EQ(parsed->at("totalBytes"), 64 * MiB);
  EXPECT_EQ(parsed->at("chunkBytes"), 16 * MiB);
  std::set<std::string> missing{"bytes=16777216-33554431", "bytes=33554432-50331647", "bytes=50331648-67108863"};
  for (const auto& s : parsed->at("chunks").as_array()) {
    missing.erase(fmt::format("bytes={}-{}", s.as_int64(), s.as_int64() + 16 * MiB - 1));
  }
  EXPECT_TRUE(record.starts_with("{\n  \"version\": 1,\n  \"etag\": "));

  refuse = false;
  const size_t before = hub.file_requests().size();
  auto second = pull("owner/repo/big.gguf");
  ASSERT_TRUE(second) << second.error().message();
  std::vector<std::string> asked;
  auto all = hub.file_requests();
  for (size_t i = before; i < all.size(); ++i) asked.push_back(all[i].range);
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front(), "bytes=0-16777215");
  EXPECT_EQ(std::set<std::string>(asked.begin() + 1, asked.end()), missing);
  EXPECT_EQ(asked.size(), missing.size() + 1);
  EXPECT_EQ(second->Model->Metadata.at("artifactDigest").as_string(), "sha256:" + FakeHub::sha256_hex(content));
  EXPECT_FALSE(exists(path + ".part"));
  EXPECT_FALSE(exists(path + ".part.resume"));
}

TEST_F(HubTest, PublishedChecksumMismatchFailsAtOnceAndRemovesTheFile) {
  hub.add_file("owner/repo", "m.gguf",
               FakeHub::File{.content = "GGUF small model", .published_sha256 = std::string(64, 'a')});
  auto r = pull("owner/repo/m.gguf");
  EXPECT_EQ(failure(r),
            "MODEL_ACTION_INVALID_RESPONSE: The downloaded model file does not match its published checksum.");
  EXPECT_FALSE(exists(target("owner/repo/m.gguf")));
  EXPECT_EQ(hub.file_requests().size(), 1u);
}

TEST_F(HubTest, GitBlobFilesCompareTheSizeOnly) {
  huggingFaceModelInfo info;
  info.Siblings = {{"a.gguf", "0123456789abcdef0123456789abcdef01234567", 5, std::nullopt},
                   {"b.gguf", "", 5, huggingFaceLFSFile{"not-a-hash"}}};
  EXPECT_TRUE(llamaCppVerifyPublishedDigest("a.gguf", 5, "sha256:" + std::string(64, 'f'), info));
  EXPECT_TRUE(llamaCppVerifyPublishedDigest("b.gguf", 5, "sha256:" + std::string(64, 'f'), info));
  EXPECT_TRUE(llamaCppVerifyPublishedDigest("unlisted.gguf", 9, "x", info));
  EXPECT_EQ(failure(llamaCppVerifyPublishedDigest("a.gguf", 6, "", info).error()),
            "MODEL_ACTION_INVALID_RESPONSE: The downloaded model file has the wrong size.");
  auto targets = mlxSnapshotFileTargets(info);
  EXPECT_EQ(targets["a.gguf"].Digest, "git-sha1:0123456789abcdef0123456789abcdef01234567");
  EXPECT_EQ(targets["b.gguf"].Digest, "");
}

TEST_F(HubTest, ShortStreamIsRetriedAsIntegrityThenSucceeds) {
  const std::string content = pattern(5 * MiB);
  hub.add_file("owner/repo", "m.gguf", FakeHub::File{.content = content});
  std::atomic<int> calls{0};
  hub.script([&](const FakeHub::Request& req) -> std::optional<FakeHub::Reply> {
    if (req.range.empty() || calls++ > 0) return std::nullopt;
    // The storage claims the full size but ends ten bytes early.
    return FakeHub::Reply{200, content.substr(0, content.size() - 10), {{"X-Linked-Size", std::to_string(content.size())}}};
  });
  std::vector<DownloadRetryNotice> notices;
  DownloadRetryObserver observer = [&](const DownloadRetryNotice& n) { notices.push_back(n); };
  auto r = pull("owner/repo/m.gguf", withDownloadRetryObserver(ctx::background(), observer));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].Attempt, 2);
  EXPECT_EQ(notices[0].Reason, "integrity");
  EXPECT_EQ(halyx::testing::read_file(target("owner/repo/m.gguf")), content);
}

TEST_F(HubTest, WrongProbeRangeIsRefusedWithoutRetry) {
  hub.add_file("owner/repo", "m.gguf", FakeHub::File{.content = pattern(MiB)});
  hub.script([&](const FakeHub::Request& req) -> std::optional<FakeHub::Reply> {
    if (req.range.empty()) return std::nullopt;
    return FakeHub::Reply{206, "abc", {{"Content-Range", "bytes 1-3/1048576"}}};
  });
  auto r = pull("owner/repo/m.gguf");
  EXPECT_EQ(failure(r), "MODEL_ACTION_INVALID_RESPONSE: The download returned an incomplete file.");
  EXPECT_EQ(hub.file_requests().size(), 1u);
  EXPECT_FALSE(exists(target("owner/repo/m.gguf")));
}

TEST_F(HubTest, RateLimitedAnswerIsRetriedAndHoldsOnlyThatHost) {
  hub.add_file("owner/repo", "m.gguf", FakeHub::File{.content = "GGUF tiny"});
  std::atomic<int> calls{0};
  hub.script([&](const FakeHub::Request& req) -> std::optional<FakeHub::Reply> {
    if (req.range.empty() || calls++ > 0) return std::nullopt;
    return FakeHub::Reply{429, "slow down", {{"Retry-After", "2"}}};
  });
  std::vector<DownloadRetryNotice> notices;
  DownloadRetryObserver observer = [&](const DownloadRetryNotice& n) { notices.push_back(n); };
  const auto started = ctx::Clock::now();
  auto r = pull("owner/repo/m.gguf", withDownloadRetryObserver(ctx::background(), observer));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_GE(ctx::Clock::now() - started, std::chrono::seconds(2));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].Attempt, 2);
  EXPECT_EQ(notices[0].Reason, "rate_limited");

  // Another host is not held; the limited one is, for its stated wait.
  const std::string host = hub.base_url().substr(8);
  holdDownloadHost(host, std::chrono::seconds(30));
  auto [short_ctx, cancel] = ctx::with_timeout(ctx::background(), std::chrono::milliseconds(50));
  ctx::CancelGuard guard(cancel);
  EXPECT_FALSE(waitDownloadHost(short_ctx, host));
  EXPECT_TRUE(waitDownloadHost(short_ctx, "127.0.0.1:1"));
  // A shorter hold never shortens a longer one.
  holdDownloadHost(host, std::chrono::milliseconds(1));
  auto [short_ctx2, cancel2] = ctx::with_timeout(ctx::background(), std::chrono::milliseconds(50));
  ctx::CancelGuard guard2(cancel2);
  EXPECT_FALSE(waitDownloadHost(short_ctx2, host));
}

TEST_F(HubTest, AtMostSixteenInternetRequestsAreInFlight) {
  hub.add_file("owner/repo", "m.gguf", FakeHub::File{.content = "GGUF body"});
  Signal changed;
  int arrived = 0;
  bool released = false;
  hub.script([&](const FakeHub::Request&) -> std::optional<FakeHub::Reply> {
    changed.notify([&] { ++arrived; });
    FakeHub::Reply reply{200, "GGUF body"};
    reply.hold_after = 1;
    reply.hold = [&] { changed.wait([&] { return released; }, std::chrono::seconds(60)); };
    return reply;
  });
  auto url = huggingFaceResolveURL(hub.base_url(), "owner/repo", "main", "m.gguf");
  ASSERT_TRUE(url);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 17; ++i) {
    threads.emplace_back([&] {
      auto resp = sendDownloadRequest(executor->downloadClient(), ctx::background(), downloadRequest{*url, {}, true});
      if (!resp) return;
      auto body = http::read_all(*resp->body);
      (void)resp->body->close();
      if (body && *body == "GGUF body") ++ok;
    });
  }
  ASSERT_TRUE(changed.wait([&] { return arrived == 16; }));
  EXPECT_EQ(internetDownloadSlotsInUse(), 16);
  // A request that is not an internet request never waits for a slot.
  auto local = sendDownloadRequest(executor->downloadClient(), ctx::background(), downloadRequest{*url, {}, false});
  ASSERT_TRUE(local);
  ASSERT_TRUE(changed.wait([&] { return arrived == 17; }));
  changed.notify([&] { released = true; });
  (void)http::read_all(*local->body);
  (void)local->body->close();
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 17);
  EXPECT_EQ(internetDownloadSlotsInUse(), 0);
}

TEST_F(HubTest, BadNamesAndLocatorsAreRefusedBeforeAnyRequest) {
  struct Case {
    std::string model, source, repository, file, revision, source_path, want;
  } cases[] = {
      {"owner/repo/m.MMPROJ.GGUF", "", "", "", "", "",
       "llama.cpp model names ending in .mmproj.gguf are reserved for attached projectors."},
      {"owner/repo/m-00001-of-00003.gguf", "", "", "", "", "",
       "This GGUF file is one part of a model split into several files. Halyx downloads only models published as "
       "one GGUF file."},
      {"owner/repo/mmproj-m.gguf", "", "", "", "", "",
       "This GGUF file is a vision projector, not a model. Download the model file instead."},
      {"../m.gguf", "", "", "", "", "", "llama.cpp model actions require a managed relative GGUF model path."},
      {"m.gguf", "", "", "", "", "", "llama.cpp Hugging Face model must use repository/file GGUF path."},
      {"owner/repo/m.gguf", "", "", "", "-x", "", "llama.cpp Hugging Face revision is invalid."},
      {"owner/repo/m.gguf", "", "", "", "a/b", "", "llama.cpp Hugging Face revision is invalid."},
      {"owner/repo/m.gguf", "", "", "", "..", "", "llama.cpp Hugging Face revision is invalid."},
      {"owner/repo/m.gguf", "", "owner/../x", "m.gguf", "", "", "llama.cpp Hugging Face repository is invalid."},
      {"owner/repo/m.gguf", "", "owner/repo", "m.bin", "", "", "llama.cpp Hugging Face file must be a GGUF file."},
      {"owner/repo/m.gguf", "", "owner/repo", "https://x/m.gguf", "", "", "llama.cpp Hugging Face file is invalid."},
      {"owner/repo/m.gguf", "", "owner/repo", "m-00001-of-00002.gguf", "", "",
       "llama.cpp grouped shards and projector files require a complete grouped install."},
      {"owner/repo/m.gguf", "huggingface", "", "", "", "/tmp/m.gguf",
       "llama.cpp Hugging Face download must not include sourcePath."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model + " " + c.repository + " " + c.file + " " + c.revision);
    ActionOptions o;
    o.Model = c.model;
    o.Source = c.source;
    o.Repository = c.repository;
    o.File = c.file;
    o.Revision = c.revision;
    o.SourcePath = c.source_path;
    auto r = executor->Execute(ctx::background(), service, "pull", o);
    EXPECT_EQ(failure(r), "MODEL_ACTION_UNSUPPORTED: " + c.want);
  }
  EXPECT_TRUE(hub.requests().empty());
}

TEST_F(HubTest, ImportCopiesARegularFileAndRefusesLinks) {
  halyx::testing::GGUFWriter w;
  w.str("general.architecture", "llama");
  const std::string source = cache.file("source.gguf");
  ASSERT_TRUE(w.write(source));
  ASSERT_EQ(::symlink(source.c_str(), cache.file("link.gguf").c_str()), 0);
  ActionOptions o;
  o.Model = "local/imported.gguf";
  o.SourcePath = cache.file("link.gguf");
  EXPECT_EQ(failure(executor->Execute(ctx::background(), service, "import", o)),
            "MODEL_ACTION_UNSUPPORTED: llama.cpp sourcePath must reference a regular GGUF file.");
  for (std::string bad : {"relative.gguf", "/abs/model.bin"}) {
    o.SourcePath = bad;
    EXPECT_EQ(failure(executor->Execute(ctx::background(), service, "import", o)),
              "MODEL_ACTION_UNSUPPORTED: llama.cpp sourcePath must be an absolute GGUF file path.");
  }
  o.SourcePath = source;
  auto r = executor->Execute(ctx::background(), service, "import", o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(halyx::testing::read_file(target("local/imported.gguf")), w.bytes());
  EXPECT_EQ(r->Model->Metadata.at("artifactDigest").as_string(), "sha256:" + FakeHub::sha256_hex(w.bytes()));
  EXPECT_EQ(r->Model->Metadata.at("modelSource"), "local_file");
  // Again without adopting: the existing file is refused and stays.
  auto again = executor->Execute(ctx::background(), service, "import", o);
  EXPECT_EQ(failure(again), "MODEL_ACTION_UNSUPPORTED: llama.cpp target model already exists.");
  EXPECT_EQ(halyx::testing::read_file(target("local/imported.gguf")), w.bytes());
  // Adopted: no copy, no digest, the file stays.
  o.AdoptExistingTarget = true;
  auto adopted = executor->Execute(ctx::background(), service, "import", o);
  ASSERT_TRUE(adopted) << adopted.error().message();
  EXPECT_EQ(adopted->Details.at("adoptedExistingTarget"), true);
  EXPECT_FALSE(adopted->Model->Metadata.contains("artifactDigest"));
}

TEST_F(HubTest, FailedProjectorRemovesOnlyWhatThePullWrote) {
  hub.add_file("owner/repo", "m.gguf", FakeHub::File{.content = "GGUF model"});
  ActionOptions o;
  o.Model = "owner/repo/m.gguf";
  o.Projector = ModelActionFileSource{"", "", "owner/repo", "mmproj-missing.gguf", ""};
  auto r = executor->Execute(ctx::background(), service, "pull", o);
  EXPECT_EQ(failure(r), "MODEL_ACTION_REQUEST_FAILED: Hugging Face model download was rejected.");
  EXPECT_FALSE(exists(target("owner/repo/m.gguf")));
  EXPECT_FALSE(exists(target("owner/repo/m.mmproj.gguf")));

  // An adopted model is the user's file: a failing projector leaves it.
  ASSERT_EQ(::system(("mkdir -p " + cache.file("llamacpp/owner/repo")).c_str()), 0);
  halyx::testing::write_file(target("owner/repo/m.gguf"), "GGUF mine");
  o.AdoptExistingTarget = true;
  EXPECT_FALSE(executor->Execute(ctx::background(), service, "pull", o));
  EXPECT_EQ(halyx::testing::read_file(target("owner/repo/m.gguf")), "GGUF mine");
}

TEST_F(HubTest, ProjectorPullCarriesDecisionVisionAndProgressRanges) {
  halyx::testing::GGUFWriter w;
  w.str("general.architecture", "llama").str("llama.decision.type", "brio");
  hub.add_file("owner/repo", "m.gguf", FakeHub::File{.content = w.bytes()});
  hub.add_file("owner/repo", "mmproj-m.gguf", FakeHub::File{.content = "GGUF projector"});
  ActionOptions o;
  o.Model = "owner/repo/m.gguf";
  o.Projector = ModelActionFileSource{"", "", "owner/repo", "mmproj-m.gguf", ""};
  std::vector<std::pair<int, std::string>> progress;
  o.ReportProgress = [&](int p, const json::object& d) -> errs::Status {
    progress.emplace_back(p, std::string(d.at("runtimeStatus").as_string()));
    return {};
  };
  auto r = executor->Execute(ctx::background(), service, "pull", o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Details.at("projectorAttached"), true);
  EXPECT_EQ(r->Details.at("projectorBytes"), 14);
  const auto& md = r->Model->Metadata;
  EXPECT_EQ(md.at("projectorModelId"), "owner/repo/m.mmproj.gguf");
  EXPECT_EQ(md.at("projectorRepository"), "owner/repo");
  EXPECT_EQ(halyx::testing::read_file(target("owner/repo/m.mmproj.gguf")), "GGUF projector");
  for (const auto& [p, status] : progress) {
    if (status == "downloading llama.cpp model") {
      EXPECT_LE(p, 69);
    }
    if (status == "downloading llama.cpp multimodal projector") {
      EXPECT_GE(p, 70);
    }
  }
  ASSERT_TRUE(md.contains("decision"));
  EXPECT_EQ(md.at("decision").at("vision"), true);
  EXPECT_EQ(md.at("decision").at("contextTokens"), 8192);
  EXPECT_EQ(r->Model->EndpointFamilies, (std::vector<domain::EndpointFamily>{"evaluation.systemone"}));
}

TEST(LlamaCppPullRulesTest, ProgressArithmetic) {
  EXPECT_EQ(boundedDownloadProgress(15, 89, 0.0), 16);
  EXPECT_EQ(boundedDownloadProgress(15, 89, 0.5), 52);
  EXPECT_EQ(boundedDownloadProgress(15, 89, 2.0), 89);
  EXPECT_EQ(boundedDownloadProgress(70, 70, 0.5), 70);
  EXPECT_EQ(llamaCppDownloadFraction(5, 0), 0.5);
  EXPECT_EQ(llamaCppProjectorPath("/m/dir/model.gguf"), "/m/dir/model.mmproj.gguf");
}

}  // namespace
}  // namespace halyx::modelactions
