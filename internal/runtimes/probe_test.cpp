#include "internal/runtimes/probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "internal/runtimes/install_state.h"
#include "internal/runtimes/testutil_test.h"
#include "testing/fakeprovider/fakeprovider.h"

namespace halyx::runtimes {
namespace {

using namespace std::chrono_literals;
using halyx::testing::CannedReply;
using halyx::testing::FakeProvider;

// The real client, counting how many exchanges are in flight at once.
class CountingDoer : public httpclient::Doer {
 public:
  errs::Result<httpclient::Response> Do(const ctx::Context& c, httpclient::Request req) override {
    int now = ++inflight;
    int seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    auto r = client.Do(c, std::move(req));
    if (r) (void)httpclient::read_body(*r);
    --inflight;
    ++calls;
    return r;
  }
  httpclient::Client client;
  std::atomic<int> inflight{0};
  std::atomic<int> peak{0};
  std::atomic<int> calls{0};
};

domain::Service installed(std::string id, std::string base_url) {
  domain::Service s;
  s.ID = std::move(id);
  s.BaseURL = std::move(base_url);
  s.Metadata["runtimeInstall"] = boost::json::object{{"strategy", "path"}, {"executable", Find(s.ID)->Executable}};
  return s;
}

boost::json::object status_probe(const domain::Service& s) { return s.Metadata.at("statusProbe").as_object(); }

class ProbeTest : public ::testing::Test {
 protected:
  std::shared_ptr<StatusProber> prober = NewStatusProberWithOptions(nullptr, {});
  FakeProvider server;
};

TEST_F(ProbeTest, OnlyCataloguedRuntimesOnSupportedHostsWithAnInstallAreAsked) {
  domain::Service other;
  other.ID = "openai-main";
  other.Metadata["x"] = 1;
  EXPECT_EQ(prober->ProbeService(ctx::background(), other), other);

  domain::Service mlx;
  mlx.ID = "mlx";
  auto unsupported = prober->ProbeService(ctx::background(), mlx);
  EXPECT_EQ(unsupported.State, "unknown");
  EXPECT_EQ(status_probe(unsupported),
            (boost::json::object{{"kind", "unsupported_platform"}, {"platform", "linux"}, {"supported", {"darwin"}}}));
  EXPECT_EQ(unsupported.Metadata.at("executableProbe").at("kind").as_string(), "unsupported_platform");

  domain::Service bare;
  bare.ID = "ollama";
  bare.State = "running";
  bare.BaseURL = server.base_url();
  auto not_installed = prober->ProbeService(ctx::background(), bare);
  EXPECT_EQ(not_installed.State, "running");
  EXPECT_FALSE(not_installed.Metadata.contains("statusProbe"));
  EXPECT_EQ(not_installed.Metadata.at("executableProbe"),
            (boost::json::object{{"name", "ollama"}, {"available", false}, {"kind", "not_installed"}}));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ProbeTest, ManagedInstallsAreCheckedOnDisk) {
  testutil::TempDir dir;
  auto managed_prober = NewStatusProberWithOptions(nullptr, {.RuntimeDir = dir.path()});
  auto s = installed("ollama", server.base_url());
  auto with_install = [&](std::string exe_path) {
    auto copy = s;
    copy.Metadata["runtimeInstall"] = RuntimeInstallState{"managed", "ollama", "0.5", "", "", exe_path, "", ""}.Metadata();
    return managed_prober->ProbeService(ctx::background(), copy).Metadata.at("executableProbe").at("kind");
  };
  EXPECT_EQ(with_install("bin/ollama"), "managed_install_missing");
  testutil::write_file(dir.file("ollama/0.5/bin/ollama"), "x");
  EXPECT_EQ(with_install("bin/ollama"), "managed_install");
  EXPECT_EQ(with_install("bin/other"), "managed_install_invalid");
  EXPECT_EQ(server.requests().size(), 3u);  // the HTTP probe still runs
  auto copy = s;
  copy.Metadata["runtimeInstall"] = RuntimeInstallState{"managed", "ollama", "0.5", "", "", "bin/ollama", "", ""}.Metadata();
  EXPECT_EQ(prober->ProbeService(ctx::background(), copy).Metadata.at("executableProbe").at("kind"),
            "managed_install_unconfigured");
}

TEST_F(ProbeTest, StatusAnswersDecideTheState) {
  struct Case {
    std::string id;
    int status;
    std::string body;
    std::string state;
    boost::json::object details;
  };
  std::vector<Case> cases = {
      {"ollama", 200, R"({"version":"0.5.1"})", "running",
       {{"kind", "ollama.status"}, {"statusCode", 200}, {"version", "0.5.1"}}},
      {"ollama", 500, "{}", "unknown", {{"kind", "ollama.status"}, {"statusCode", 500}}},
      {"llamacpp", 503, R"({"error":{"message":"Loading model"}})", "running",
       {{"kind", "llamacpp.status"}, {"statusCode", 503}, {"runtimeStatus", "Loading model"}, {"ready", false}}},
      {"llamacpp", 200, R"({"status":"ok"})", "running",
       {{"kind", "llamacpp.status"}, {"statusCode", 200}, {"runtimeStatus", "ok"}}},
      {"llamacpp", 200, R"({"status":"ok","error":{"message":"slots busy"}})", "running",
       {{"kind", "llamacpp.status"}, {"statusCode", 200}, {"runtimeStatus", "slots busy"}}},
      {"cliproxy", 200, "not json", "running", {{"kind", "cliproxy.status"}, {"statusCode", 200}}},
  };
  for (const auto& c : cases) {
    server.reply({.status = c.status, .body = c.body});
    auto probed = prober->ProbeService(ctx::background(), installed(c.id, server.base_url()));
    EXPECT_EQ(probed.State, c.state) << c.id << " " << c.status;
    EXPECT_EQ(status_probe(probed), c.details) << c.id << " " << c.status;
  }
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), cases.size());
  EXPECT_EQ(requests[0].path, "/api/version");
  EXPECT_EQ(requests[2].path, "/health");
  EXPECT_EQ(requests[5].path, "/healthz");
  EXPECT_EQ(requests[0].header.get("Accept"), "application/json");
}

TEST_F(ProbeTest, BodiesBeyondTheLimitAreNotParsed) {
  for (size_t size : {maxProbeBodyBytes, maxProbeBodyBytes + 1}) {
    std::string body = R"({"version":"9.9","pad":")";
    body += std::string(size - body.size() - 2, 'p') + "\"}";
    ASSERT_EQ(body.size(), size);
    server.reply({.status = 200, .body = body});
    auto probed = prober->ProbeService(ctx::background(), installed("ollama", server.base_url()));
    EXPECT_EQ(probed.State, "running");
    EXPECT_EQ(status_probe(probed).contains("version"), size == maxProbeBodyBytes) << size;
  }
}

TEST_F(ProbeTest, UnreachableRuntimesAreStopped) {
  auto refused = prober->ProbeService(ctx::background(),
                                      installed("ollama", "http://127.0.0.1:" + std::to_string(testutil::free_port())));
  EXPECT_EQ(refused.State, "stopped");
  EXPECT_EQ(status_probe(refused), (boost::json::object{{"kind", "unreachable"}}));

  // The answer would come long after the probe's limit: the probe gives up
  // at its limit, far from the answer, however loaded the machine is.
  server.reply({.status = 200, .header_delay = 10000ms});
  auto start = std::chrono::steady_clock::now();
  auto slow = prober->ProbeService(ctx::background(), installed("ollama", server.base_url()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5000ms);
  EXPECT_EQ(slow.State, "stopped");

  auto [c, cancel] = ctx::with_cancel(ctx::background());
  cancel();
  EXPECT_EQ(prober->ProbeService(c, installed("ollama", server.base_url())).State, "stopped");
}

TEST(StatusProbeURL, RootAndAppendedPaths) {
  EXPECT_EQ(*statusProbeURL("http://127.0.0.1:8080/x/", *Find("llamacpp")), "http://127.0.0.1:8080/x/health");
  EXPECT_EQ(*statusProbeURL("http://127.0.0.1:8080/x/", *Find("ollama")), "http://127.0.0.1:8080/api/version");
  EXPECT_EQ(*statusProbeURL("http://127.0.0.1:8080/v1?a=1#f", *Find("llamacpp")), "http://127.0.0.1:8080/v1/health?a=1");
  EXPECT_EQ(statusProbeURL("/relative", *Find("ollama")).error().message(),
            "status probe URL must include scheme and host");
  EXPECT_FALSE(statusProbeURL("http://[::1", *Find("ollama")));
}

TEST_F(ProbeTest, AListProbeRunsAtMostEightAtOnceAndKeepsTheOrder) {
  auto doer = std::make_shared<CountingDoer>();
  auto counting = NewStatusProberWithOptions(doer, {});
  server.reply({.status = 200, .body = R"({"version":"1"})", .header_delay = 150ms});
  std::vector<domain::Service> services;
  for (int i = 0; i < 20; ++i) services.push_back(installed("ollama", server.base_url() + "/n" + std::to_string(i)));
  auto results = counting->ProbeServices(ctx::background(), services);
  ASSERT_EQ(results.size(), 20u);
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].BaseURL, services[i].BaseURL);
    EXPECT_EQ(results[i].State, "running");
  }
  EXPECT_EQ(doer->calls.load(), 20);
  EXPECT_LE(doer->peak.load(), 8);
  EXPECT_GE(doer->peak.load(), 2);
  EXPECT_TRUE(counting->ProbeServices(ctx::background(), {}).empty());
}

TEST_F(ProbeTest, IdenticalProbesShareOneRequest) {
  auto doer = std::make_shared<CountingDoer>();
  auto coalescing = std::make_shared<CoalescingStatusProber>(NewStatusProberWithOptions(doer, {}));
  server.reply({.status = 200, .body = R"({"version":"1"})", .header_delay = 300ms});
  auto s = installed("ollama", server.base_url());
  auto a = std::async(std::launch::async, [&] { return coalescing->ProbeService(ctx::background(), s); });
  auto b = std::async(std::launch::async, [&] { return coalescing->ProbeService(ctx::background(), s); });
  auto [c, cancel] = ctx::with_timeout(ctx::background(), 50ms);
  ctx::CancelGuard guard(cancel);
  auto gave_up = coalescing->ProbeService(c, s);
  auto ra = a.get();
  auto rb = b.get();
  EXPECT_EQ(gave_up, s);
  EXPECT_EQ(ra.State, "running");
  EXPECT_EQ(ra, rb);
  EXPECT_NE(&ra.Metadata, &rb.Metadata);
  EXPECT_EQ(doer->calls.load(), 1);
  EXPECT_EQ(coalescedStatusProbeKey(s), coalescedStatusProbeKey(installed("ollama", " " + server.base_url() + " ")));
  EXPECT_NE(coalescedStatusProbeKey(s), coalescedStatusProbeKey(installed("llamacpp", server.base_url())));
}

}  // namespace
}  // namespace halyx::runtimes
