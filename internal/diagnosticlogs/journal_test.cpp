#include "internal/diagnosticlogs/journal.h"

#include <sys/stat.h>

#include <filesystem>
#include <latch>
#include <semaphore>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/diagnosticlogs/test_support.h"

namespace halyx::diagnosticlogs {
namespace {

using testing::lines_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

logging::Record record(std::string message, std::vector<logging::Attr> attrs = {}) {
  return logging::Record{timex::Time::from_unix(1772360430, 500000000), logging::Level::Info, std::move(message),
                         std::move(attrs)};
}

std::vector<Entry> entries_of(const std::string& path) {
  std::vector<Entry> out;
  for (const auto& line : lines_of(read_file(path))) {
    auto e = jsonx::decode<Entry>(line);
    EXPECT_TRUE(e) << line;
    if (e) out.push_back(*e);
  }
  return out;
}

TEST(JournalTest, MirrorsRecognisedRecordsWithVettedFieldsOnly) {
  TempDir tmp("halyx-diag");
  std::string dir = tmp.file("runtime/nested");
  auto journal = Journal::Open(dir);
  ASSERT_TRUE(journal) << journal.error().message();
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir + "/diagnostics.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto capture = std::make_shared<logging::CaptureHandler>();
  auto handler = (*journal)->Handler(capture);
  handler->handle(record("listening", {{"address", "127.0.0.1:3939"}}));
  handler->handle(record("gateway request", {{"requestId", "hlx_req_abc"},
                                             {"status", 200},
                                             {"durationMs", int64_t{15}},
                                             {"model", "private-model"},
                                             {"path", "/v1/chat/completions"}}));
  (*journal)->Close();

  EXPECT_EQ(capture->records().size(), 2u);  // next sees everything
  std::string text = read_file(dir + "/diagnostics.jsonl");
  EXPECT_EQ(text,
            R"({"id":"","time":"2026-03-01T10:20:30.5Z","level":"info","code":"GATEWAY_REQUEST",)"
            R"("message":"Gateway request summary.","requestId":"hlx_req_abc","fields":{"durationMs":15,"status":200}})"
            "\n");
}

TEST(JournalTest, UnrecognisedRecordsLeaveTheFileAsItWas) {
  TempDir tmp("halyx-diag");
  write_file(tmp.file("diagnostics.jsonl"), "old line\n");
  auto journal = Journal::Open(tmp.path());
  ASSERT_TRUE(journal);
  auto handler = (*journal)->Handler(std::make_shared<logging::CaptureHandler>());
  handler->handle(record("Starting Quav Halyx"));
  handler->handle(record("model pulled", {{"error", "disk full"}}));
  (*journal)->Close();
  EXPECT_EQ(read_file(tmp.file("diagnostics.jsonl")), "old line\n");
}

TEST(JournalTest, RefusesAJournalFileThatIsALinkOrFolder) {
  TempDir tmp("halyx-diag");
  write_file(tmp.file("elsewhere"), "");
  std::filesystem::create_symlink(tmp.file("elsewhere"), tmp.file("diagnostics.jsonl"));
  auto linked = Journal::Open(tmp.path());
  ASSERT_FALSE(linked);
  EXPECT_TRUE(errs::has_errno(linked.error(), EACCES)) << linked.error().message();

  TempDir tmp2("halyx-diag");
  std::filesystem::create_directory(tmp2.file("diagnostics.jsonl"));
  auto folder = Journal::Open(tmp2.path());
  ASSERT_FALSE(folder);
  EXPECT_TRUE(errs::has_errno(folder.error(), EACCES));
}

TEST(JournalTest, FullQueueCountsDropsAndReportsOneGap) {
  TempDir tmp("halyx-diag");
  std::latch entered(1);
  std::binary_semaphore release(0);
  std::atomic<int> writes{0};
  JournalOptions opts;
  opts.before_write = [&] {
    if (writes.fetch_add(1) == 0) {
      entered.count_down();
      release.acquire();
    }
  };
  auto journal = Journal::Open(tmp.path(), opts);
  ASSERT_TRUE(journal);
  auto handler = (*journal)->Handler(std::make_shared<logging::CaptureHandler>());
  handler->handle(record("gateway request", {{"status", 0}}));
  entered.wait();  // the writer is busy with the first entry
  for (int i = 1; i <= 300; ++i) handler->handle(record("gateway request", {{"status", i}}));
  release.release();
  (*journal)->Close();

  auto entries = entries_of(tmp.file("diagnostics.jsonl"));
  ASSERT_EQ(entries.size(), 258u);
  EXPECT_EQ(entries[0].Fields.at("status"), Value(JSONNumber{"0"}));
  EXPECT_EQ(entries[1].Code, "DIAGNOSTIC_GAP");
  EXPECT_EQ(entries[1].Level, "error");
  EXPECT_EQ(entries[1].Fields, (Values{{"droppedEntries", JSONNumber{"44"}}}));
  for (int i = 0; i < 256; ++i) EXPECT_EQ(entries[2 + i].Fields.at("status"), Value(JSONNumber{std::to_string(i + 1)}));
  for (const auto& e : entries) EXPECT_EQ(e.ID, "");
}

TEST(JournalTest, RotatesOnlyWhenTheLineWouldPassTheLimit) {
  Entry probe = SafeEntry("starting Quav Halyx", nullptr).first;
  probe.Time = "2026-03-01T10:20:30.5Z";
  const int64_t line = static_cast<int64_t>(encode_entry(probe)->size()) + 1;

  for (bool rotate : {true, false}) {
    SCOPED_TRACE(rotate);
    TempDir tmp("halyx-diag");
    int64_t fill = MaxJournalBytes - line + (rotate ? 1 : 0);
    write_file(tmp.file("diagnostics.jsonl"), std::string(static_cast<size_t>(fill - 1), 'x') + "\n");
    write_file(tmp.file("diagnostics.jsonl.previous"), "older\n");
    auto journal = Journal::Open(tmp.path());
    ASSERT_TRUE(journal);
    (*journal)->Handler(std::make_shared<logging::CaptureHandler>())->handle(record("starting Quav Halyx"));
    (*journal)->Close();
    auto current = read_file(tmp.file("diagnostics.jsonl"));
    if (rotate) {
      EXPECT_EQ(static_cast<int64_t>(current.size()), line);
      EXPECT_EQ(static_cast<int64_t>(read_file(tmp.file("diagnostics.jsonl.previous")).size()), fill);
    } else {
      EXPECT_EQ(static_cast<int64_t>(current.size()), MaxJournalBytes);
      EXPECT_EQ(read_file(tmp.file("diagnostics.jsonl.previous")), "older\n");
    }
  }
}

TEST(JournalTest, WriterStopsForGoodAfterAFailedRotation) {
  TempDir tmp("halyx-diag");
  const std::string filler(static_cast<size_t>(MaxJournalBytes - 10), 'x');
  write_file(tmp.file("diagnostics.jsonl"), filler);
  write_file(tmp.file("diagnostics.jsonl.previous/keep"), "x");  // a folder in the way of the rename
  auto journal = Journal::Open(tmp.path());
  ASSERT_TRUE(journal);
  auto handler = (*journal)->Handler(std::make_shared<logging::CaptureHandler>());
  for (int i = 0; i < 300; ++i) handler->handle(record("starting Quav Halyx"));
  (*journal)->Close();
  EXPECT_EQ(read_file(tmp.file("diagnostics.jsonl")), filler);
}

TEST(JournalTest, GroupsDropCollectedAttributes) {
  TempDir tmp("halyx-diag");
  auto journal = Journal::Open(tmp.path());
  ASSERT_TRUE(journal);
  auto capture = std::make_shared<logging::CaptureHandler>();
  auto base = (*journal)->Handler(capture);
  auto with_job = base->WithAttrs({{"jobId", "job-1"}});
  auto grouped = with_job->WithGroup("runtime");
  with_job->handle(record("runtime start failed", {{"serviceId", "ollama"}}));
  grouped->handle(record("runtime start failed", {{"serviceId", "llamacpp"}}));
  grouped->WithAttrs({{"rank", 2}})->handle(record("runtime stop failed"));
  (*journal)->Close();

  auto entries = entries_of(tmp.file("diagnostics.jsonl"));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].Fields, (Values{{"jobId", std::string("job-1")}, {"serviceId", std::string("ollama")}}));
  EXPECT_EQ(entries[1].Fields, (Values{{"serviceId", std::string("llamacpp")}}));
  EXPECT_EQ(entries[2].Fields, (Values{{"rank", JSONNumber{"2"}}}));

  // The text side keeps the attributes, qualified by the group.
  auto recs = capture->records();
  ASSERT_EQ(recs.size(), 3u);
  ASSERT_EQ(recs[1].attrs.size(), 2u);
  EXPECT_EQ(recs[1].attrs[0].key, "jobId");
  EXPECT_EQ(recs[1].attrs[1].key, "runtime.serviceId");
  EXPECT_EQ(recs[2].attrs[1].key, "runtime.rank");
}

TEST(JournalTest, EnabledFollowsTheNextHandler) {
  TempDir tmp("halyx-diag");
  auto journal = Journal::Open(tmp.path());
  ASSERT_TRUE(journal);
  auto handler = (*journal)->Handler(std::make_shared<logging::TextHandler>(2, logging::Level::Warn));
  EXPECT_FALSE(handler->enabled(logging::Level::Info));
  EXPECT_TRUE(handler->enabled(logging::Level::Error));
  (*journal)->Close();
}

TEST(JournalTest, RecordFailure) {
  TempDir tmp("halyx-diag");
  auto clock = std::make_shared<timex::FakeClock>(timex::Time::from_unix(1772360430));
  auto journal = Journal::Open(tmp.path(), JournalOptions{.clock = clock});
  ASSERT_TRUE(journal);
  (*journal)->RecordFailure(errs::Error{});
  (*journal)->RecordFailure(errs::wrap(errs::New("i/o timeout"), "serve http"));
  (*journal)->RecordFailure(errs::New("bind 127.0.0.1:3939: address already in use"));
  (*journal)->Close();
  (*journal)->Close();  // a second close returns at once
  (*journal)->RecordFailure(errs::New("timed out"));  // after close: ignored

  auto lines = lines_of(read_file(tmp.file("diagnostics.jsonl")));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            R"({"id":"","time":"2026-03-01T10:20:30Z","level":"error","code":"RUNTIME_STOP_FAILED",)"
            R"("message":"Halyx Runtime stopped with an error.","fields":{"cause":"An operation timed out.",)"
            R"("causeCode":"OPERATION_TIMEOUT"}})");
  EXPECT_EQ(lines[1],
            R"({"id":"","time":"2026-03-01T10:20:30Z","level":"error","code":"RUNTIME_STOP_FAILED",)"
            R"("message":"Halyx Runtime stopped with an error."})");
}

TEST(JournalTest, DefaultLoggerRoundTrip) {
  TempDir tmp("halyx-diag");
  auto journal = Journal::Open(tmp.path());
  ASSERT_TRUE(journal);
  auto capture = std::make_shared<logging::CaptureHandler>();
  auto previous = logging::set_default((*journal)->Handler(capture));
  logging::info("starting Quav Halyx", {{"runtimeVersion", "1.2.3+abc"}});
  logging::set_default(previous);
  (*journal)->Close();
  auto entries = entries_of(tmp.file("diagnostics.jsonl"));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Code, "RUNTIME_STARTED");
  EXPECT_EQ(entries[0].Fields, (Values{{"runtimeVersion", std::string("1.2.3+abc")}}));
}

}  // namespace
}  // namespace halyx::diagnosticlogs
