// The built service as a child process on a loopback port with a temporary
// database: what it prunes at start and what it remembers at a signal.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/jsonx/jsonx.h"
#include "internal/store/store.h"
#include "internal/hashing/hashing.h"
#include "internal/telemetrystore/usage_events.h"
#include "testing/releasearchive/releasearchive.h"
#include "testing/signedfeed/signedfeed.h"
#include "testing/tlsserver/tlsserver.h"
#include "testing/loopback/loopback.h"
#include "testing/tempdir/tempdir.h"

namespace halyx::app {
namespace {

using namespace std::chrono_literals;

using Dir = halyx::testing::TempDir;

int free_port() { return halyx::testing::unused_loopback_port(); }

// One request with "Connection: close"; the whole reply text, or "" when the
// service does not answer.
std::string http_call(int port, const std::string& method, const std::string& path, const std::string& body = "",
                      const std::string& token = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "";
  }
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
  if (!body.empty()) {
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

std::string header_value(const std::string& reply, const std::string& name) {
  size_t p = reply.find("\r\n" + name + ": ");
  if (p == std::string::npos) return "";
  p += name.size() + 4;
  return reply.substr(p, reply.find("\r\n", p) - p);
}

std::vector<std::string> query(const std::string& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::string> rows;
  if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) return rows;
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); i++) {
        if (i) row += "|";
        const unsigned char* t = sqlite3_column_text(st, i);
        row += t ? reinterpret_cast<const char*>(t) : "NULL";
      }
      rows.push_back(row);
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

// The service's environment: the loopback port, the database, runtime and
// model folders under dir, runtimes installed from the search path.
std::vector<std::string> service_env(const Dir& dir, int port, const std::string& db, const std::string& path) {
  return {
      "QUAV_HALYX_TOKEN=service-secret",
      "QUAV_HALYX_HOST=127.0.0.1",
      "QUAV_HALYX_PORT=" + std::to_string(port),
      "QUAV_HALYX_DATABASE_PATH=" + db,
      "QUAV_HALYX_RUNTIME_DIR=" + dir.file("runtimes"),
      "QUAV_HALYX_MODEL_CACHE_DIR=" + dir.file("models"),
      "QUAV_HALYX_RUNTIME_INSTALL_POLICY=path",
      "HOME=" + dir.file("home"),
      "PATH=" + path,
  };
}

// Runs the built service with the environment; its error output is dropped.
pid_t start_service(std::vector<std::string> env) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int devnull = ::open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    char* argv[] = {const_cast<char*>(HALYX_SERVICE_BINARY), nullptr};
    execve(HALYX_SERVICE_BINARY, argv, envp.data());
    _exit(127);
  }
  return pid;
}

bool wait_healthy(int port) {
  for (int i = 0; i < 400; i++) {
    if (http_call(port, "GET", "/health").find("200 OK") != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::string reply_body(const std::string& reply) {
  size_t p = reply.find("\r\n\r\n");
  return p == std::string::npos ? "" : reply.substr(p + 4);
}

// Posts a service action and waits for its job to end; the job's final state.
std::string run_service_action(int port, const std::string& service, const std::string& action) {
  std::string accepted = http_call(port, "POST", "/v1/services/" + service + "/actions",
                                   "{\"action\":\"" + action + "\"}", "service-secret");
  auto job = jsonx::parse(reply_body(accepted));
  if (!job || !job->is_object() || !job->as_object().contains("id")) return "not accepted: " + accepted;
  std::string path = "/v1/jobs/" + std::string(job->at("id").as_string());
  for (int i = 0; i < 400; i++) {
    auto got = jsonx::parse(reply_body(http_call(port, "GET", path, "", "service-secret")));
    if (got && got->is_object() && got->as_object().contains("state")) {
      std::string state(got->at("state").as_string());
      if (state == "succeeded" || state == "failed") return state;
    }
    std::this_thread::sleep_for(50ms);
  }
  return "still running";
}

// Whether a listener could take the port (a closed connection still waiting
// out its time does not count).
bool port_free(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

domain::Service runtime(std::string id, bool enabled) {
  domain::Service s;
  s.ID = std::move(id);
  s.Name = "quav-halyx-" + s.ID;
  s.Kind = s.ID;
  s.State = "running";
  s.Managed = true;
  s.Enabled = enabled;
  s.BaseURL = "http://127.0.0.1:39434";
  s.Metadata["pid"] = 31337;
  s.Metadata["runtimeInstall"] = boost::json::object{{"strategy", "feed"}, {"executable", "ollama"}};
  return s;
}

domain::UsageEvent usage_event(std::string id, timex::Time at) {
  domain::UsageEvent e;
  e.ID = std::move(id);
  e.Endpoint = "/v1/chat/completions";
  e.CreatedAt = at;
  return e;
}

TEST(ServiceProcess, PrunesAtStartAndRemembersRunningRuntimesAtSIGTERM) {
  Dir dir;
  std::string db = dir.file("halyx.db");
  {
    auto st = store::SQLiteStore::OpenSQLite(ctx::background(), db);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    domain::SettingsOverride row;
    row.UsageRetentionDays = 7;
    ASSERT_TRUE(st->PutSettingsOverride(ctx::background(), row).has_value());
    timex::Time now = timex::now();
    ASSERT_TRUE(telemetrystore::PutUsageEvent(*st, ctx::background(), usage_event("old", now - std::chrono::hours(24 * 8))).has_value());
    ASSERT_TRUE(telemetrystore::PutUsageEvent(*st, ctx::background(), usage_event("new", now - std::chrono::hours(24))).has_value());
    ASSERT_TRUE(st->PutService(ctx::background(), runtime("ollama", true)).has_value());
    ASSERT_TRUE(st->PutService(ctx::background(), runtime("llamacpp", false)).has_value());
    (void)st->Close();
  }

  int port = free_port();
  pid_t pid = start_service(service_env(dir, port, db, "/usr/bin:/bin"));
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(wait_healthy(port)) << "the service did not come up";

  // The pruner's first pass runs right after start.
  std::vector<std::string> left;
  for (int i = 0; i < 200; i++) {
    left = query(db, "SELECT id FROM usage_events ORDER BY id");
    if (left.size() == 1) break;
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_EQ(left, std::vector<std::string>{"new"});

  std::string nope = http_call(port, "GET", "/nope");
  EXPECT_NE(nope.find("HTTP/1.1 404"), std::string::npos);
  std::string id = header_value(nope, "X-Quav-Halyx-Request-Id");
  EXPECT_EQ(id.size(), 30u);
  auto env = jsonx::parse(nope.substr(nope.find("\r\n\r\n") + 4));
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->at("request_id").as_string(), id);
  EXPECT_EQ(env->at("error").at("messageKey").as_string(), "error.route.not.found");
  std::string m = http_call(port, "DELETE", "/v1/settings");
  EXPECT_NE(m.find("HTTP/1.1 405"), std::string::npos);
  EXPECT_EQ(header_value(m, "Allow"), "GET, HEAD, PATCH");

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));

  auto rows = query(db,
                    "SELECT id, state, json_extract(metadata_json, '$.pid'), "
                    "json_extract(metadata_json, '$.managedBy') FROM services ORDER BY id");
  EXPECT_EQ(rows, (std::vector<std::string>{"llamacpp|running|31337|NULL", "ollama|running|NULL|quav-halyx"}));
}

// A runtime the service started comes back after it dies, and is stopped at
// the signal and remembered: its record keeps "running" for the next start,
// without the old pid.
TEST(ServiceProcess, RestartsACrashedRuntimeAndStopsItAtSIGTERM) {
  constexpr int kOllamaPort = 39434;
  if (!port_free(kOllamaPort)) GTEST_SKIP() << "the managed ollama port is in use on this machine";
  Dir dir;
  std::string bin = dir.file("bin");
  std::filesystem::create_directories(bin);
  std::filesystem::copy_file(HALYX_FAKE_ENGINE, bin + "/ollama");
  std::filesystem::permissions(bin + "/ollama", std::filesystem::perms::owner_all);
  std::string db = dir.file("halyx.db");

  int port = free_port();
  pid_t pid = start_service(service_env(dir, port, db, bin + ":/usr/bin:/bin"));
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(wait_healthy(port)) << "the service did not come up";

  EXPECT_EQ(run_service_action(port, "ollama", "install"), "succeeded");
  EXPECT_EQ(run_service_action(port, "ollama", "start"), "succeeded");
  auto running = query(db, "SELECT state, json_extract(metadata_json, '$.pid') FROM services WHERE id = 'ollama'");
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].substr(0, 8), "running|");
  int first = std::atoi(running[0].substr(8).c_str());
  ASSERT_GT(first, 0);
  ASSERT_EQ(::kill(first, SIGKILL), 0);

  // The crash restarter queues a start of its own and the runner runs it.
  std::vector<std::string> restarts;
  for (int i = 0; i < 200 && restarts.empty(); i++) {
    std::this_thread::sleep_for(50ms);
    restarts = query(db, "SELECT state FROM jobs WHERE kind = 'runtime.start' AND "
                         "json_extract(metadata_json, '$.reason') = 'process_exited' AND state = 'succeeded'");
  }
  EXPECT_EQ(restarts, std::vector<std::string>{"succeeded"});
  running = query(db, "SELECT state, json_extract(metadata_json, '$.pid') FROM services WHERE id = 'ollama'");
  ASSERT_EQ(running.size(), 1u);
  int engine = std::atoi(running[0].substr(8).c_str());
  ASSERT_GT(engine, 0);
  EXPECT_NE(engine, first);
  EXPECT_EQ(::kill(engine, 0), 0);

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The engine is gone with the service.
  bool gone = false;
  for (int i = 0; i < 100 && !gone; i++) {
    gone = ::kill(engine, 0) != 0;
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone);
  auto rows = query(db,
                    "SELECT state, json_extract(metadata_json, '$.pid'), json_extract(metadata_json, '$.managedBy') "
                    "FROM services WHERE id = 'ollama'");
  EXPECT_EQ(rows, std::vector<std::string>{"running|NULL|quav-halyx"});
}

TEST(ServiceProcess, InstallsAnUpdateFromTheSignedReleaseFeed) {
  Dir dir;
  testing_support::TLSServer publisher;
  testing_support::FeedSigner signer;
  std::string archive = testing_support::sampleReleaseArchive("tar.gz", "bin/llama-server");
  publisher.set("/llama/b5000-cpu.tar.gz", {200, archive});
  std::string feed = fmt::format(
      R"({{"schemaVersion":2,"releases":[{{"runtimeId":"llamacpp","channel":"stable","runtimeVersion":"b5000",)"
      R"("artifacts":[{{"os":"linux","arch":"amd64","backend":"cpu","url":"{}/llama/b5000-cpu.tar.gz","sha256":"{}",)"
      R"("sizeBytes":{},"archiveFormat":"tar.gz","executablePath":"bin/llama-server"}}]}}]}})",
      publisher.base_url(), hashing::sha256_hex(archive), archive.size());
  publisher.set("/v3/runtime/stable/runtime-release-feed.signed.json", {200, signer.envelope(feed, "release-1")});
  std::string ca = dir.write("publisher.pem", publisher.certificate_pem());
  std::string db = dir.file("halyx.db");

  int port = free_port();
  auto env = service_env(dir, port, db, "/usr/bin:/bin");
  std::erase(env, std::string("QUAV_HALYX_RUNTIME_INSTALL_POLICY=path"));
  env.push_back("QUAV_HALYX_RUNTIME_RELEASE_FEED_URL=" + publisher.base_url() +
                "/v3/runtime/stable/runtime-release-feed.signed.json");
  env.push_back("QUAV_HALYX_RUNTIME_RELEASE_FEED_TRUSTED_KEYS=" + signer.trusted_entry("release-1"));
  env.push_back("SSL_CERT_FILE=" + ca);
  env.push_back("TMPDIR=" + dir.path());
  pid_t pid = start_service(env);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(wait_healthy(port)) << "the service did not come up";

  // An update installs the release without starting it.
  EXPECT_EQ(run_service_action(port, "llamacpp", "update"), "succeeded");
  std::string version = "variant-cpu-" + hashing::sha256_hex("b5000").substr(0, 32);
  EXPECT_TRUE(std::filesystem::exists(dir.file("runtimes/llamacpp/" + version + "/bin/llama-server")));
  auto rows = query(db, "SELECT json_extract(metadata_json, '$.runtimeInstall.runtimeVersion'), "
                        "json_extract(metadata_json, '$.runtimeInstall.releaseVersion') FROM services WHERE id = 'llamacpp'");
  EXPECT_EQ(rows, std::vector<std::string>{version + "|b5000"});
  EXPECT_EQ(publisher.hits("/llama/b5000-cpu.tar.gz"), 1);

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
}

}  // namespace
}  // namespace halyx::app
