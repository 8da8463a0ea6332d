// The checked transfer of a copy plan against a loopback source that serves
// the copy offer's file and digest routes.
#include "internal/modelcopies/copies.h"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <set>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/actionerrors/actionerrors.h"
#include "internal/http/request.h"
#include "internal/http/response.h"
#include "testing/loopback/loopback.h"
#include "testing/tempdir/tempdir.h"

namespace halyx::modelcopies {
namespace {

namespace json = boost::json;

const std::string kGrant = "grant-1";

std::string crc_of(std::string_view data) { return fmt::format("crc32c:{:08x}", modelcopy::crc32c(0, data)); }

// The source machine: its files, the digests it claims (the files' own
// unless told otherwise) and the grant it accepts.
struct Source {
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> claimed;
  std::mutex mu;
  std::map<std::string, int> fetches;

  int fetched(const std::string& path) {
    std::lock_guard lock(mu);
    return fetches[path];
  }

  halyx::testing::LoopbackServer server{[this](http::ResponseWriter& w, http::Request& r) {
    if (r.header.get("Authorization") != "Bearer " + kGrant) {
      w.write_header(401);
      return;
    }
    const std::string path = r.query_value("path");
    auto file = files.find(path);
    if (file == files.end()) {
      w.write_header(404);
      return;
    }
    if (r.path == "/v1/model-copies/offers/digest") {
      auto claim = claimed.find(path);
      const std::string digest = claim != claimed.end() ? claim->second : crc_of(file->second);
      w.header().set("Content-Type", "application/json");
      w.write_header(200);
      (void)w.write(json::serialize(json::object{{"digest", digest}}));
      return;
    }
    if (r.path == "/v1/model-copies/offers/files") {
      {
        std::lock_guard lock(mu);
        ++fetches[path];
      }
      w.header().set("Content-Length", std::to_string(file->second.size()));
      w.write_header(200);
      (void)w.write(file->second);
      return;
    }
    w.write_header(404);
  }};
};

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source.files = {{"a.bin", std::string(3000, 'a')}, {"b.bin", "bee"}, {"model.gguf", std::string(70000, 'm')}};
  }

  // The transfer of every source file into the temp folder, the model last.
  CopyTransfer transfer(std::string grant = kGrant) {
    CopyTransfer t;
    t.source = CopySource{{source.server.base_url()}, std::move(grant), "peer"};
    t.check.BaseURL = source.server.base_url();
    t.check.Plan.ModelID = "llamacpp/model.gguf";
    for (const std::string path : {"a.bin", "b.bin", "model.gguf"}) {
      const auto size = static_cast<int64_t>(source.files[path].size());
      t.check.Plan.Files.push_back({.Root = "models", .Path = path, .SizeBytes = size});
      t.check.Plan.TotalBytes += size;
      t.check.MissingBytes += size;
      t.targets.push_back({t.check.Plan.Files.back(), dir.file(path)});
    }
    t.serviceID = "llamacpp";
    return t;
  }

  // Public: the refusal cases arrange the source and the folder.
 public:
  Source source;
  halyx::testing::TempDir dir{"halyx-copy-transfer"};
  httpclient::Client client;
};

std::string refusal_reason(const errs::Error& err) {
  const auto* e = errs::as<actionerrors::ActionError>(err);
  if (!e || e->Code != actionerrors::CodeCopyRefused) return "not a refusal: " + err.message();
  const auto* reason = e->Metadata.if_contains("copyReason");
  return reason && reason->is_string() ? std::string(reason->get_string()) : "";
}

TEST_F(TransferTest, CopiesWhatIsMissingKeepsWhatMatchesAndRecordsEachVerifiedFile) {
  halyx::testing::write_file(dir.file("a.bin"), source.files["a.bin"]);
  auto t = transfer();
  std::vector<int> percents;
  json::object last;
  t.report = [&](int percent, const json::object& details) -> errs::Status {
    percents.push_back(percent);
    last = details;
    return {};
  };
  std::set<size_t> verified;
  t.verified = [&](size_t index) -> errs::Status {
    verified.insert(index);
    return {};
  };

  auto r = transferCopyFiles(client, ctx::background(), t);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->copied, 2);
  EXPECT_EQ(r->reused, 1);
  for (const auto& [path, content] : source.files) {
    EXPECT_EQ(halyx::testing::read_file(dir.file(path)), content) << path;
    struct stat st {};
    EXPECT_NE(::stat(dir.file(path + ".part").c_str(), &st), 0) << path;
  }
  EXPECT_EQ(source.fetched("a.bin"), 0);
  EXPECT_EQ(verified, (std::set<size_t>{0, 1, 2}));
  ASSERT_FALSE(percents.empty());
  EXPECT_EQ(percents.front(), 15);
  EXPECT_EQ(percents.back(), 89);
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_EQ(last.at("downloadedBytes").to_number<int64_t>(), t.check.Plan.TotalBytes);
  EXPECT_EQ(last.at("modelSource").as_string(), SourceHalyxCopy);
  EXPECT_EQ(last.at("copySourceName"), "peer");
}

TEST_F(TransferTest, RefusalsNameTheirReason) {
  struct Case {
    std::string name;
    std::function<void(TransferTest&, CopyTransfer&)> arrange;
    std::string reason;
  } cases[] = {
      {"the source no longer accepts the grant",
       [](TransferTest&, CopyTransfer& t) { t.source.Grant = "old"; }, "grant_invalid"},
      {"a file that still differs after a second copy",
       [](TransferTest& f, CopyTransfer&) { f.source.claimed["b.bin"] = crc_of("other"); }, "file_mismatch"},
      {"a different file already in place",
       [](TransferTest& f, CopyTransfer& t) {
         halyx::testing::write_file(f.dir.file("b.bin"), "different");
         t.refuseDifferentFiles = true;
       },
       "file_conflict"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    source.claimed.clear();
    for (const std::string path : {"a.bin", "b.bin", "model.gguf"}) (void)::unlink(dir.file(path).c_str());
    auto t = transfer();
    c.arrange(*this, t);
    auto r = transferCopyFiles(client, ctx::background(), t);
    ASSERT_FALSE(r);
    EXPECT_EQ(refusal_reason(r.error()), c.reason);
    // The file the runtime finds the model by never arrives after a refusal.
    struct stat st {};
    EXPECT_NE(::stat(dir.file("model.gguf").c_str(), &st), 0);
  }
}

}  // namespace
}  // namespace halyx::modelcopies
