#include "internal/protectionmanager/manager.h"

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "internal/http/body.h"
#include "internal/hashing/hashing.h"
#include "testing/tempdir/tempdir.h"
#include "testing/tlsserver/tlsserver.h"

namespace halyx::protectionmanager {
namespace {

namespace fs = std::filesystem;
using dataprotection::ErrProcessingTimeout;
using dataprotection::ErrUnavailable;
using dataprotection::RedactionResult;
using dataprotection::Span;
using namespace std::chrono_literals;

std::string sha256(std::string_view data) { return hashing::sha256_hex(data); }

// Jobs as written, with a wait for a state.
class Jobs : public JobStore {
 public:
  errs::Status PutJob(const ctx::Context&, const domain::Job& job) override {
    std::lock_guard lock(mu);
    writes.push_back(job);
    cv.notify_all();
    return {};
  }
  std::optional<domain::Job> waitFor(std::string_view state) {
    std::unique_lock lock(mu);
    bool ok = cv.wait_for(lock, 20s, [&] { return !writes.empty() && writes.back().State == state; });
    if (!ok) return std::nullopt;
    return writes.back();
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<domain::Job> writes;
};

// A model whose calls can be held at a latch.
class FakeModel : public protectionmodel::redactionModel {
 public:
  errs::Result<RedactionResult> Redact(const ctx::Context& c, std::string_view text) override {
    auto r = RedactBatch(c, {text});
    if (!r) return errs::fail(r.error());
    return (*r)[0];
  }
  errs::Result<std::vector<RedactionResult>> RedactBatch(const ctx::Context&,
                                                         const std::vector<std::string_view>& texts) override {
    {
      std::unique_lock lock(mu);
      ++calls;
      scored += texts.size();
      entered.notify_all();
      cv.wait(lock, [&] { return !hold; });
    }
    std::vector<RedactionResult> out;
    for (auto t : texts) out.push_back({{Span{"name", 0, static_cast<int64_t>(t.size()), 0.9f}}, false});
    return out;
  }
  errs::Status Close() override {
    ++*closes;
    return {};
  }
  void release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
  void waitEntered() {
    std::unique_lock lock(mu);
    entered.wait(lock, [&] { return calls > 0; });
  }
  std::mutex mu;
  std::condition_variable cv, entered;
  bool hold = false;
  int calls = 0;
  size_t scored = 0;
  std::atomic<int>* closes = nullptr;
};

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    library = "library";
    auto a = std::make_shared<protectionbundle::Assets>();
    a->HubOrigin = server.base_url();
    files = {{"config.json", "{}"}, {"tokenizer.json", "{}"}, {"tokenizer_config.json", "{}"},
             {"viterbi_calibration.json", "{}"}, {"onnx/model_q4f16.onnx", "m"}, {"onnx/model_q4f16.onnx_data", "weights"}};
    for (const auto& [path, data] : files) {
      a->Model.push_back({path, "", sha256(data), static_cast<int64_t>(data.size())});
      server.set("/openai/privacy-filter/resolve/" + std::string(protectionbundle::Revision) + "/" + path + "?download=true",
                 {200, data});
    }
    archive = zipWithLibrary();
    server.set("/pkg", {200, archive});
    a->Runtimes["linux/amd64"] = {{"", server.base_url() + "/pkg", sha256(archive), static_cast<int64_t>(archive.size())},
                                  "zip", "runtimes/linux-x64/native/libonnxruntime.so", "libonnxruntime.so",
                                  sha256(library), static_cast<int64_t>(library.size())};
    assets = a;
  }

  std::string zipWithLibrary();

  ManagerOptions options() {
    ManagerOptions o;
    httpclient::Options http;
    http.tls.extra_ca_pem = server.certificate_pem();
    o.HTTPClient = http;
    o.Platform = "linux/amd64";
    o.Assets = assets;
    o.Jobs = jobs;
    o.LoadModel = [this](const std::string&, const std::string& lib) -> errs::Result<std::unique_ptr<protectionmodel::redactionModel>> {
      ++loads;
      EXPECT_EQ(lib, "libonnxruntime.so");
      if (failLoad) return errs::fail("cannot load");
      auto m = std::make_unique<FakeModel>();
      m->hold = holdModel;
      m->closes = &closes;
      model = m.get();
      return std::unique_ptr<protectionmodel::redactionModel>(std::move(m));
    };
    return o;
  }

  std::shared_ptr<Manager> ready() {
    auto m = Manager::NewManager(ctx::background(), dir.path(), options());
    EXPECT_TRUE(m);
    auto [status, accepted] = (*m)->Prepare();
    EXPECT_TRUE(accepted);
    EXPECT_EQ(status.State, "downloading");
    EXPECT_TRUE(jobs->waitFor("succeeded"));
    EXPECT_EQ((*m)->Status().State, "ready");
    return *m;
  }

  testing_support::TLSServer server;
  testing::TempDir dir{"halyx-manager"};
  std::vector<std::pair<std::string, std::string>> files;
  std::string library, archive;
  std::shared_ptr<const protectionbundle::Assets> assets;
  std::shared_ptr<Jobs> jobs = std::make_shared<Jobs>();
  std::atomic<int> loads{0};
  std::atomic<int> closes{0};
  bool failLoad = false;
  bool holdModel = false;
  FakeModel* model = nullptr;
};

}  // namespace
}  // namespace halyx::protectionmanager

#include <archive.h>
#include <archive_entry.h>

namespace halyx::protectionmanager {
namespace {

std::string ManagerTest::zipWithLibrary() {
  ::archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  std::vector<char> buf(1 << 16);
  size_t used = 0;
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, "runtimes/linux-x64/native/libonnxruntime.so");
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  archive_entry_set_size(e, static_cast<la_int64_t>(library.size()));
  archive_write_header(a, e);
  archive_write_data(a, library.data(), library.size());
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

TEST_F(ManagerTest, PrepareDownloadsAndWritesTheJob) {
  auto m = Manager::NewManager(ctx::background(), dir.path(), options());
  ASSERT_TRUE(m);
  auto status = (*m)->Status();
  EXPECT_EQ(status.State, "missing");
  EXPECT_EQ(status.MessageKey, "dataProtection.status.missing");
  EXPECT_EQ(status.TotalBytes, *protectionbundle::bundleTotalBytes(*assets, "linux/amd64"));
  ASSERT_TRUE((*m)->Prepare().second);
  EXPECT_FALSE((*m)->Prepare().second);  // already downloading, or already ready
  auto done = jobs->waitFor("succeeded");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Kind, "data_protection.prepare");
  EXPECT_EQ(done->Progress, 100);
  EXPECT_TRUE(done->ID.starts_with("job-"));
  EXPECT_EQ(done->ID.size(), 4u + 36u);
  EXPECT_TRUE(done->Metadata.contains("finishedAt"));
  // Progress writes: at most one per whole percent.
  std::set<int64_t> percents;
  for (const auto& j : jobs->writes) {
    // 0 twice: once when the job is made, once at the first progress report.
    if (j.State == "running") {
      EXPECT_TRUE(percents.insert(j.Progress).second || j.Progress == 0);
    }
  }
  status = (*m)->Status();
  EXPECT_EQ(status.State, "ready");
  EXPECT_EQ(status.Progress, 1.0);
  EXPECT_EQ(status.DownloadedBytes, status.TotalBytes);
  auto [again, accepted] = (*m)->Prepare();
  EXPECT_FALSE(accepted);
  EXPECT_EQ(again.State, "ready");

  // A new manager on the same folder starts ready.
  auto second = Manager::NewManager(ctx::background(), dir.path(), options());
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->Status().State, "ready");
}

TEST_F(ManagerTest, FailedDownloadThenRetry) {
  server.set("/pkg", {404, ""});
  auto m = Manager::NewManager(ctx::background(), dir.path(), options());
  ASSERT_TRUE(m);
  ASSERT_TRUE((*m)->Prepare().second);
  auto failed = jobs->waitFor("failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Metadata.at("errorCode").as_string(), "DATA_PROTECTION_PREPARE_FAILED");
  EXPECT_EQ(failed->Metadata.at("errorMessage").as_string(), "Data Protection model download failed.");
  EXPECT_EQ((*m)->Status().State, "failed");
  server.set("/pkg", {200, archive});
  auto [status, accepted] = (*m)->Prepare();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(status.Progress, 0);
  EXPECT_TRUE(jobs->waitFor("succeeded"));
}

// A download whose body never ends until its request is cancelled.
class HangingDoer : public httpclient::Doer {
 public:
  class Body : public http::Body {
   public:
    explicit Body(ctx::Context c) : c_(std::move(c)) {}
    errs::Result<size_t> read(char*, size_t) override {
      c_.wait();
      return errs::fail(c_.err());
    }

   private:
    ctx::Context c_;
  };
  errs::Result<httpclient::Response> Do(const ctx::Context& c, httpclient::Request) override {
    httpclient::Response r;
    r.status = 200;
    r.body = std::make_shared<Body>(c);
    started.set_value();
    return r;
  }
  std::promise<void> started;
};

// A manager whose prepare hangs in its first download.
std::shared_ptr<Manager> downloading(ManagerOptions o, const std::string& cache) {
  auto doer = std::make_shared<HangingDoer>();
  o.Downloader = doer;
  auto m = Manager::NewManager(ctx::background(), cache, o);
  EXPECT_TRUE(m);
  EXPECT_FALSE((*m)->Cancel().second);
  EXPECT_TRUE((*m)->Prepare().second);
  EXPECT_EQ(doer->started.get_future().wait_for(20s), std::future_status::ready);
  return *m;
}

TEST_F(ManagerTest, CancelEndsInMissingWithCancelledJob) {
  auto m = downloading(options(), dir.path());
  auto [status, accepted] = m->Cancel();
  EXPECT_TRUE(accepted);
  EXPECT_EQ(status.State, "cancelling");
  EXPECT_EQ(status.MessageKey, "dataProtection.status.cancelling");
  ASSERT_TRUE(jobs->waitFor("cancelled"));
  EXPECT_EQ(m->Status().State, "missing");
  EXPECT_FALSE(fs::exists(m->root() + ".download"));
}

TEST_F(ManagerTest, CloseDuringDownloadInterruptsTheJob) {
  auto m = downloading(options(), dir.path());
  EXPECT_TRUE(m->Close());
  EXPECT_EQ(m->Status().State, "failed");
  ASSERT_FALSE(jobs->writes.empty());
  EXPECT_EQ(jobs->writes.back().State, "failed");
  EXPECT_EQ(jobs->writes.back().Metadata.at("errorCode").as_string(), "JOB_INTERRUPTED");
  EXPECT_TRUE(m->Close());
  EXPECT_FALSE(m->Prepare().second);
}

TEST_F(ManagerTest, RedactionUsesTheMemoAndScoresOnce) {
  auto m = ready();
  auto r = m->RedactBatch(ctx::background(), {"Jane", "Jane", "Jane"});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 3u);
  for (const auto& res : *r) {
    EXPECT_FALSE(res.Memoized);
    EXPECT_EQ(res.Spans.size(), 1u);
  }
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->scored, 1u);
  auto again = m->Redact(ctx::background(), "Jane");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Memoized);
  EXPECT_EQ(model->scored, 1u);
  EXPECT_EQ(loads, 1);
  // Groups of eight texts.
  std::vector<std::string> texts;
  for (int i = 0; i < 17; ++i) texts.push_back("t" + std::to_string(i));
  std::vector<std::string_view> views(texts.begin(), texts.end());
  ASSERT_TRUE(m->RedactBatch(ctx::background(), views));
  EXPECT_EQ(model->calls, 1 + 3);
}

TEST(RedactionMemo, LeastRecentlyUsedIsDropped) {
  redactionMemo memo(3);
  memo.store("a", {});
  memo.store("b", {{"name", 0, 1, 1}});
  memo.store("c", {});
  ASSERT_TRUE(memo.lookup("a"));  // a is now the most recent
  memo.store("d", {});
  EXPECT_FALSE(memo.lookup("b"));
  EXPECT_TRUE(memo.lookup("a"));
  auto empty = memo.lookup("c");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  memo.reset();
  EXPECT_EQ(memo.size(), 0u);
}

TEST_F(ManagerTest, DeadlineWhileAnotherCallHoldsTheModel) {
  auto m = ready();
  ASSERT_TRUE(m->Redact(ctx::background(), "warm"));  // loads the model
  {
    std::lock_guard lock(model->mu);
    model->hold = true;
    model->calls = 0;
  }
  auto first = std::async(std::launch::async, [&] { return m->Redact(ctx::background(), "first"); });
  model->waitEntered();
  auto [c, cancel] = ctx::with_timeout(ctx::background(), 50ms);
  auto second = m->Redact(c, "second");
  cancel();
  ASSERT_FALSE(second);
  EXPECT_TRUE(errs::is(second.error(), ErrProcessingTimeout));
  EXPECT_TRUE(errs::is(second.error(), ctx::ErrDeadlineExceeded));
  model->release();
  EXPECT_TRUE(first.get());
}

TEST_F(ManagerTest, LoadFailureMarksFailedWithoutRetry) {
  auto m = ready();
  failLoad = true;
  auto r = m->Redact(ctx::background(), "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::is(r.error(), ErrUnavailable));
  EXPECT_EQ(m->Status().State, "failed");
  EXPECT_TRUE(errs::is(m->Redact(ctx::background(), "y").error(), ErrUnavailable));
  EXPECT_EQ(loads, 1);
}

TEST_F(ManagerTest, RemoveClosesModelAndDeletesBundle) {
  auto m = ready();
  ASSERT_TRUE(m->Redact(ctx::background(), "x"));
  auto [status, accepted] = m->Remove();
  EXPECT_TRUE(accepted);
  EXPECT_EQ(status.State, "removing");
  EXPECT_FALSE(m->Remove().second);
  // Close waits for the remove task.
  EXPECT_TRUE(m->Close());
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(fs::exists(m->root()));
}

TEST(NewManager, RefusesBadSettings) {
  EXPECT_EQ(Manager::NewManager(ctx::background(), "", {}).error().message(),
            "data protection model cache directory must be set");
  ManagerOptions o;
  o.Platform = "plan9/mips";
  EXPECT_EQ(Manager::NewManager(ctx::background(), "/tmp/x", o).error().message(),
            "data protection is unsupported on plan9/mips");
}

}  // namespace
}  // namespace halyx::protectionmanager
