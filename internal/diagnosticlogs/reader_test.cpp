#include "internal/diagnosticlogs/reader.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/diagnosticlogs/test_support.h"
#include "internal/hashing/hashing.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::diagnosticlogs {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::string journal_line(std::string_view message, Values values = {}, std::string time = "2026-03-01T10:00:00Z") {
  auto [e, ok] = SafeEntry(message, values);
  EXPECT_TRUE(ok) << message;
  e.Time = std::move(time);
  return *encode_entry(e) + "\n";
}

std::string gateway_line(int i) { return journal_line("gateway request", Values{{"status", int64_t{i}}}); }

int64_t status_of(const Entry& e) { return std::stoll(std::get<JSONNumber>(e.Fields.at("status")).text); }

std::string generation_of_file(const std::string& path, std::string suffix = "") {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  std::string identity =
      std::to_string(static_cast<uint64_t>(st.st_dev)) + ":" + std::to_string(static_cast<uint64_t>(st.st_ino)) + suffix;
  return hashing::sha256_hex(identity).substr(0, 16);
}

int64_t offset_of(const std::string& cursor) { return std::stoll(cursor.substr(cursor.find(':') + 1)); }

TEST(DiscoverTest, MissingDirectory) {
  TempDir tmp("halyx-diag");
  auto sources = Discover(tmp.file("absent"));
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0], (Source{.ID = "runtime", .Kind = "runtime", .State = "unavailable"}));

  auto page = Read(tmp.file("absent"), Query{.Source = "runtime"});
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->Source.State, "unavailable");
  EXPECT_TRUE(page->Data.empty());
  EXPECT_EQ(page->Cursor, "");
  EXPECT_EQ(jsonx::encode(*page),
            R"({"object":"quav.halyx.log_entries","source":{"id":"runtime","kind":"runtime","state":"unavailable"},)"
            R"("data":[],"gap":false,"omitted":0,"correlation":"source"})");

  auto unknown = Read(tmp.path(), Query{.Source = "runtime.previous"});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(errs::has_errno(unknown.error(), ENOENT));
}

TEST(DiscoverTest, ListsJournalsAndWorkerSlots) {
  TempDir tmp("halyx-diag");
  write_file(tmp.file("elsewhere.jsonl"), gateway_line(1));
  std::filesystem::create_symlink(tmp.file("elsewhere.jsonl"), tmp.file("diagnostics.jsonl"));
  write_file(tmp.file("diagnostics.jsonl.previous"), gateway_line(1));
  write_file(tmp.file("cluster/rank-0/worker.log"), "loading\n");
  write_file(tmp.file("cluster/worker.json"), R"({"version":1,"pid":7,"createdAt":1700,"rank":0,"model":"mlx-community/Qwen3-8B-4bit"})");
  write_file(tmp.file("cluster/formations/f1/rank-3/worker.log"), "");
  write_file(tmp.file("cluster/formations/f1/worker.json"), R"({"createdAt":5,"rank":2,"model":"m"})");
  write_file(tmp.file("cluster/formations/f2/rank-1/worker.log"), "");
  write_file(tmp.file("cluster/formations/f2/worker.json"), R"({"createdAt":5,"rank":1,"model":"../etc"})");
  write_file(tmp.file("cluster/formations/f2/rank-16/worker.log"), "");
  write_file(tmp.file("cluster/formations/bad.name/rank-0/worker.log"), "");
  write_file(tmp.file("real/rank-0/worker.log"), "");
  std::filesystem::create_directories(tmp.file("cluster/formations"));
  std::filesystem::create_directory_symlink(tmp.file("real"), tmp.file("cluster/formations/linked"));

  auto sources = Discover(tmp.path());
  std::sort(sources.begin() + 3, sources.end(), [](const Source& a, const Source& b) { return a.ID < b.ID; });
  std::vector<Source> want = {
      {.ID = "runtime", .Kind = "runtime", .State = "unavailable"},
      {.ID = "runtime.previous", .Kind = "runtime", .State = "available"},
      {.ID = "worker::0", .Kind = "worker", .Rank = 0, .Model = "mlx-community/Qwen3-8B-4bit", .State = "available"},
      {.ID = "worker:f1:3", .Kind = "worker", .FormationID = "f1", .Rank = 3, .State = "available"},
      {.ID = "worker:f2:1", .Kind = "worker", .FormationID = "f2", .Rank = 1, .State = "available"},
  };
  EXPECT_EQ(sources, want);
  EXPECT_EQ(jsonx::encode(sources[2]),
            R"({"id":"worker::0","kind":"worker","rank":0,"model":"mlx-community/Qwen3-8B-4bit","state":"available"})");
}

TEST(ReadTest, BackwardPageThenForwardCursor) {
  TempDir tmp("halyx-diag");
  std::string text;
  for (int i = 0; i < 100; ++i) text += gateway_line(i);
  write_file(tmp.file("diagnostics.jsonl"), text);
  const std::string gen = generation_of_file(tmp.file("diagnostics.jsonl"));

  auto page = Read(tmp.path(), Query{.Source = "runtime"});
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->Data.size(), 100u);
  EXPECT_EQ(page->Earlier, "");
  EXPECT_FALSE(page->Gap);
  EXPECT_EQ(page->Omitted, 0);
  EXPECT_EQ(page->Correlation, "source");
  EXPECT_EQ(page->Cursor, gen + ":" + std::to_string(text.size()));
  EXPECT_EQ(page->Data[0].ID, gen + ":" + std::to_string(gateway_line(0).size()));
  EXPECT_EQ(page->Data.back().ID, page->Cursor);
  EXPECT_EQ(page->Data[0].Time, "2026-03-01T10:00:00Z");

  write_file(tmp.file("diagnostics.jsonl"), gateway_line(100) + gateway_line(101) + gateway_line(102) + "{\"partial",
             /*append=*/true);
  auto next = Read(tmp.path(), Query{.Source = "runtime", .Cursor = page->Cursor});
  ASSERT_TRUE(next);
  ASSERT_EQ(next->Data.size(), 3u);
  EXPECT_EQ(status_of(next->Data[0]), 100);
  EXPECT_FALSE(next->Gap);
  // The line still being written is left for later.
  EXPECT_EQ(offset_of(next->Cursor), static_cast<int64_t>(text.size() + 3 * gateway_line(100).size()));
}

TEST(ReadTest, RotationMakesAnOldCursorReportAGap) {
  TempDir tmp("halyx-diag");
  write_file(tmp.file("diagnostics.jsonl"), gateway_line(1) + gateway_line(2));
  auto page = Read(tmp.path(), Query{.Source = "runtime"});
  ASSERT_TRUE(page);
  std::filesystem::rename(tmp.file("diagnostics.jsonl"), tmp.file("diagnostics.jsonl.previous"));
  write_file(tmp.file("diagnostics.jsonl"), gateway_line(3));

  auto current = Read(tmp.path(), Query{.Source = "runtime", .Cursor = page->Cursor});
  ASSERT_TRUE(current);
  EXPECT_TRUE(current->Gap);
  ASSERT_EQ(current->Data.size(), 1u);
  EXPECT_EQ(status_of(current->Data[0]), 3);

  write_file(tmp.file("diagnostics.jsonl.previous"), gateway_line(9), true);
  auto previous = Read(tmp.path(), Query{.Source = "runtime.previous", .Cursor = page->Cursor});
  ASSERT_TRUE(previous);
  EXPECT_FALSE(previous->Gap);
  ASSERT_EQ(previous->Data.size(), 1u);
  EXPECT_EQ(status_of(previous->Data[0]), 9);

  // An offset past the end of the current file: gap and the newest window.
  std::string gen = current->Cursor.substr(0, 16);
  auto past = Read(tmp.path(), Query{.Source = "runtime", .Cursor = gen + ":999999"});
  ASSERT_TRUE(past);
  EXPECT_TRUE(past->Gap);
  EXPECT_EQ(past->Data.size(), 1u);
}

TEST(ReadTest, LargeJournalWindowAndPaging) {
  TempDir tmp("halyx-diag");
  std::string text;
  std::vector<int64_t> ends;
  int i = 0;
  while (text.size() < static_cast<size_t>(MaxReadBytes) + 5000) {
    text += gateway_line(i++);
    ends.push_back(static_cast<int64_t>(text.size()));
  }
  text += "not json\n";
  text += R"({"code":"NOT_A_CODE","level":"info","message":"x"})" "\n";
  text += std::string(16384, 'y') + "\n";  // one byte over the longest parsed line
  text += gateway_line(i++);
  ends.push_back(static_cast<int64_t>(text.size()));
  write_file(tmp.file("diagnostics.jsonl"), text);

  auto page = Read(tmp.path(), Query{.Source = "runtime"});
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->Data.size(), MaxEntries);
  EXPECT_TRUE(page->Gap);
  EXPECT_EQ(page->Omitted, 3);
  EXPECT_EQ(status_of(page->Data.back()), i - 1);
  // The earlier offset is the start of the oldest returned entry.
  int64_t oldest = status_of(page->Data.front());
  EXPECT_EQ(offset_of(page->Earlier), ends[static_cast<size_t>(oldest - 1)]);

  auto before = Read(tmp.path(), Query{.Source = "runtime", .Before = page->Earlier});
  ASSERT_TRUE(before);
  ASSERT_FALSE(before->Data.empty());
  EXPECT_EQ(status_of(before->Data.back()), oldest - 1);
  EXPECT_TRUE(before->Gap);
  // A window that does not start at a line start drops the partial first line.
  int64_t first_kept = status_of(before->Data.front());
  EXPECT_EQ(offset_of(before->Earlier), ends[static_cast<size_t>(first_kept - 1)]);
  EXPECT_GT(offset_of(before->Earlier), offset_of(page->Earlier) - MaxReadBytes);

  // Forward from the start stops at 200 entries, right after the 200th line.
  std::string gen = page->Cursor.substr(0, 16);
  auto forward = Read(tmp.path(), Query{.Source = "runtime", .Cursor = gen + ":0"});
  ASSERT_TRUE(forward);
  ASSERT_EQ(forward->Data.size(), MaxEntries);
  EXPECT_EQ(offset_of(forward->Cursor), ends[199]);
  EXPECT_FALSE(forward->Gap);
}

TEST(ReadTest, LineLongerThanTheWindow) {
  TempDir tmp("halyx-diag");
  std::string huge(static_cast<size_t>(MaxReadBytes) + 100, 'z');
  write_file(tmp.file("diagnostics.jsonl"), huge + "\n" + gateway_line(7));
  std::string gen = generation_of_file(tmp.file("diagnostics.jsonl"));
  auto first = Read(tmp.path(), Query{.Source = "runtime", .Cursor = gen + ":0"});
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->Gap);
  EXPECT_EQ(first->Omitted, 1);
  EXPECT_TRUE(first->Data.empty());
  EXPECT_EQ(offset_of(first->Cursor), MaxReadBytes);

  auto second = Read(tmp.path(), Query{.Source = "runtime", .Cursor = first->Cursor});
  ASSERT_TRUE(second);
  ASSERT_EQ(second->Data.size(), 1u);
  EXPECT_EQ(status_of(second->Data[0]), 7);
}

TEST(ReadTest, RefusesBadQueries) {
  TempDir tmp("halyx-diag");
  write_file(tmp.file("diagnostics.jsonl"), gateway_line(1));
  std::string gen = generation_of_file(tmp.file("diagnostics.jsonl"));
  auto t = timex::Time::from_unix(1772360430);
  const std::vector<Query> bad = {
      {.Source = "runtime", .Cursor = gen.substr(1) + ":0"},
      {.Source = "runtime", .Cursor = textfmt::ascii_upper(gen) + ":0"},
      {.Source = "runtime", .Cursor = gen + ":" + std::string(21, '1')},
      {.Source = "runtime", .Cursor = gen + ":99999999999999999999"},
      {.Source = "runtime", .Before = "x"},
      {.Source = "runtime", .Cursor = gen + ":0", .Before = gen + ":0"},
      {.Source = "runtime", .Search = std::string(201, 'a')},
      {.Source = "runtime", .RequestID = "req_1"},
      {.Source = "runtime", .RequestID = "hlx_req_" + std::string(121, 'a')},
      {.Source = "runtime", .Level = "warn"},
      {.Source = "runtime", .EventType = "audit"},
      {.Source = "runtime", .From = t, .To = t},
  };
  for (const auto& q : bad) {
    auto page = Read(tmp.path(), q);
    ASSERT_FALSE(page) << q.Cursor << q.Before << q.Level << q.EventType;
    EXPECT_TRUE(errs::is(page.error(), ErrQuery));
    EXPECT_EQ(page.error().message(), "invalid log query");
  }
}

TEST(ReadTest, Filters) {
  TempDir tmp("halyx-diag");
  write_file(tmp.file("diagnostics.jsonl"),
             journal_line("gateway request", Values{{"requestId", std::string("hlx_req_a")}}, "2026-03-01T10:00:00Z") +
                 journal_line("gateway request", Values{{"requestId", std::string("hlx_req_b")}}, "2026-03-01T11:00:00Z") +
                 journal_line("upstream timed out", {}, "2026-03-01T12:00:00.25Z") +
                 journal_line("starting Quav Halyx", {}, "not a time"));
  auto read = [&](Query q) {
    q.Source = "runtime";
    auto page = Read(tmp.path(), q);
    EXPECT_TRUE(page);
    std::vector<std::string> codes;
    for (const auto& e : page->Data) codes.push_back(e.Code + (e.RequestID.empty() ? "" : "/" + e.RequestID));
    return codes;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(read({.RequestID = "hlx_req_b"}), (V{"GATEWAY_REQUEST/hlx_req_b"}));
  EXPECT_EQ(read({.Level = "error"}), (V{"OPERATION_TIMEOUT"}));
  EXPECT_EQ(read({.EventType = "operational"}), (V{"OPERATION_TIMEOUT", "RUNTIME_STARTED"}));
  EXPECT_EQ(read({.EventType = "gateway"}), (V{"GATEWAY_REQUEST/hlx_req_a", "GATEWAY_REQUEST/hlx_req_b"}));
  EXPECT_EQ(read({.Search = "TIMED out"}), (V{"OPERATION_TIMEOUT"}));
  EXPECT_EQ(read({.Search = "upstream"}), V{});
  EXPECT_EQ(read({.From = *timex::parse_rfc3339("2026-03-01T11:00:00Z")}), (V{"GATEWAY_REQUEST/hlx_req_b", "OPERATION_TIMEOUT"}));
  EXPECT_EQ(read({.To = *timex::parse_rfc3339("2026-03-01T11:00:00Z")}), (V{"GATEWAY_REQUEST/hlx_req_a"}));
  auto page = Read(tmp.path(), Query{.Source = "runtime", .RequestID = "hlx_req_a"});
  EXPECT_EQ(page->Correlation, "request");
  EXPECT_EQ(page->Data[0].Time, "2026-03-01T10:00:00Z");
}

TEST(ReadTest, StoredLinesAreRebuiltFromTheirCode) {
  TempDir tmp("halyx-diag");
  write_file(tmp.file("diagnostics.jsonl"),
             R"({"id":"x","time":"2026-03-01T12:00:00.500+02:00","level":"info","code":"WORKER_OUT_OF_MEMORY",)"
             R"("message":"raw text /home/me","requestId":"not-a-request","fields":{"model":"secret","status":500,"temperature":1.50e-1,"causeCode":"OPERATION_TIMEOUT"}})"
             "\n");
  auto page = Read(tmp.path(), Query{.Source = "runtime"});
  ASSERT_TRUE(page);
  ASSERT_EQ(page->Data.size(), 1u);
  const Entry& e = page->Data[0];
  EXPECT_EQ(e.Level, "error");
  EXPECT_EQ(e.Message, "The worker could not allocate memory.");
  EXPECT_EQ(e.Time, "2026-03-01T10:00:00.5Z");
  EXPECT_EQ(e.RequestID, "");
  EXPECT_EQ(e.Fields, (Values{{"cause", std::string("An operation timed out.")},
                              {"causeCode", std::string("OPERATION_TIMEOUT")},
                              {"status", JSONNumber{"500"}},
                              {"temperature", JSONNumber{"1.50e-1"}}}));
  EXPECT_NE(jsonx::encode(*page).find(R"("temperature":1.50e-1)"), std::string::npos);
}

TEST(ReadTest, WorkerLogsYieldOnlySafeEntries) {
  TempDir tmp("halyx-diag");
  write_file(tmp.file("cluster/formations/f1/rank-1/worker.log"),
             "loading weights from /Users/me/models\n"
             "Traceback: KeyError: 'secret_prompt'\n"
             "kv cache out of memory for prompt 'my secret'\n"
             "gateway request\n");
  write_file(tmp.file("cluster/formations/f1/worker.json"), R"({"createdAt":1772360430,"rank":1,"model":"m"})");
  std::string gen = generation_of_file(tmp.file("cluster/formations/f1/rank-1/worker.log"), ":1772360430");

  auto page = Read(tmp.path(), Query{.Source = "worker:f1:1"});
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->Correlation, "unavailable");
  EXPECT_EQ(page->Omitted, 1);
  ASSERT_EQ(page->Data.size(), 3u);
  EXPECT_EQ(page->Data[0].Code, "WORKER_EXCEPTION");
  EXPECT_EQ(page->Data[0].Fields, (Values{{"exceptionType", std::string("KeyError")}}));
  EXPECT_EQ(page->Data[1].Code, "WORKER_OUT_OF_MEMORY");
  EXPECT_EQ(page->Data[2].Code, "GATEWAY_REQUEST");
  EXPECT_EQ(page->Cursor.substr(0, 16), gen);
  std::string encoded = jsonx::encode(*page);
  EXPECT_EQ(encoded.find("secret"), std::string::npos);
  EXPECT_EQ(encoded.find("/Users"), std::string::npos);

  auto by_request = Read(tmp.path(), Query{.Source = "worker:f1:1", .RequestID = "hlx_req_a"});
  EXPECT_EQ(by_request->Correlation, "unavailable");
  EXPECT_TRUE(by_request->Data.empty());
  auto timed = Read(tmp.path(), Query{.Source = "worker:f1:1", .From = timex::Time::from_unix(1)});
  EXPECT_TRUE(timed->Data.empty());
  auto search = Read(tmp.path(), Query{.Source = "worker:f1:1", .Search = "secret"});
  EXPECT_TRUE(search->Data.empty());

  // A new launch record makes a new generation: the old cursor reports a gap.
  write_file(tmp.file("cluster/formations/f1/worker.json"), R"({"createdAt":1772360999,"rank":1,"model":"m"})");
  auto relaunched = Read(tmp.path(), Query{.Source = "worker:f1:1", .Cursor = page->Cursor});
  ASSERT_TRUE(relaunched);
  EXPECT_TRUE(relaunched->Gap);
}

TEST(ReadTest, RefusesALinkOnTheWay) {
  TempDir tmp("halyx-diag");
  write_file(tmp.file("real/rank-0/worker.log"), "RuntimeError: x\n");
  std::filesystem::create_directory_symlink(tmp.file("real"), tmp.file("cluster"));
  auto page = Read(tmp.path(), Query{.Source = "worker::0"});
  ASSERT_FALSE(page);
  EXPECT_TRUE(errs::has_errno(page.error(), ENOENT));  // never listed
}

TEST(CleanTest, SourcesFromAMember) {
  std::vector<Source> good = {
      {.RuntimeVersion = "1.2.3+abc", .ID = "runtime", .Kind = "runtime", .State = "available"},
      {.ID = "worker:f1:15", .Kind = "worker", .FormationID = "f1", .Rank = 15, .Model = "a/b", .State = "unavailable"},
      {.ID = "worker::0", .Kind = "worker", .Rank = 0, .State = "available"},
  };
  auto ok = CleanSources(good);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, good);

  const std::vector<Source> bad = {
      {.ID = "runtime", .Kind = "runtime", .State = "broken"},
      {.ID = "runtime", .Kind = "runtime", .Rank = 0, .State = "available"},
      {.ID = "runtime.old", .Kind = "runtime", .State = "available"},
      {.ID = "worker:f1:16", .Kind = "worker", .FormationID = "f1", .Rank = 16, .State = "available"},
      {.ID = "worker:f1:1", .Kind = "worker", .FormationID = "f2", .Rank = 1, .State = "available"},
      {.ID = "worker:a.b:1", .Kind = "worker", .FormationID = "a.b", .Rank = 1, .State = "available"},
      {.ID = "worker::1", .Kind = "worker", .State = "available"},
      {.ID = "runtime", .Kind = "runtime", .Model = "/etc", .State = "available"},
      {.InstalledEngineVersion = "v 1", .ID = "runtime", .Kind = "runtime", .State = "available"},
  };
  for (const auto& s : bad) EXPECT_TRUE(errs::is(CleanSources({s}).error(), ErrQuery)) << s.ID;
  EXPECT_FALSE(CleanSources({}));
  EXPECT_FALSE(CleanSources(std::vector<Source>(129, good[0])));
}

TEST(CleanTest, PageFromAMember) {
  Page received;
  received.Source = {.ID = "runtime", .Kind = "runtime", .State = "available"};
  received.Correlation = "request";
  received.Omitted = -4;
  received.Cursor = "0123456789abcdef:10";
  Entry fake{.ID = "0123456789abcdef:5", .Time = "2026-03-01T10:00:00+01:00", .Level = "info",
             .Code = "WORKER_OUT_OF_MEMORY", .Message = "leaked /home/me", .RequestID = "hlx_req_1"};
  fake.Fields["path"] = std::string("/home/me");
  Entry unknown{.ID = "0123456789abcdef:9", .Code = "SOMETHING"};
  received.Data = {fake, unknown};

  auto page = CleanPage(received);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Omitted, 1);
  EXPECT_EQ(page->Correlation, "request");
  ASSERT_EQ(page->Data.size(), 1u);
  EXPECT_EQ(page->Data[0], (Entry{.ID = "0123456789abcdef:5", .Time = "2026-03-01T09:00:00Z", .Level = "error",
                                  .Code = "WORKER_OUT_OF_MEMORY", .Message = "The worker could not allocate memory.",
                                  .RequestID = "hlx_req_1"}));

  Page worker = received;
  worker.Source = {.ID = "worker::0", .Kind = "worker", .Rank = 0, .State = "available"};
  EXPECT_EQ(CleanPage(worker)->Correlation, "unavailable");

  Page bad_id = received;
  bad_id.Data[1].ID = "position-9";
  EXPECT_TRUE(errs::is(CleanPage(bad_id).error(), ErrQuery));
  Page too_many = received;
  too_many.Data.assign(201, fake);
  EXPECT_FALSE(CleanPage(too_many));
  Page bad_cursor = received;
  bad_cursor.Earlier = "zz";
  EXPECT_FALSE(CleanPage(bad_cursor));

  // A page round-trips through its JSON form.
  auto decoded = jsonx::decode<Page>(jsonx::encode(*page));
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(jsonx::encode(*decoded), jsonx::encode(*page));
}

}  // namespace
}  // namespace halyx::diagnosticlogs
