#include <gtest/gtest.h>

#include "internal/settingsapi/fixture_test.h"

namespace halyx::settingsapi {
namespace {

using namespace testing;

TEST(BindHosts, ExposureAndSameness) {
  for (const char* host : {"0.0.0.0", "::", "[::]", "192.168.1.4", "example.lan", " 10.0.0.1 "}) {
    EXPECT_TRUE(networkExposedBindHost(host)) << host;
  }
  for (const char* host : {"", "  ", "localhost", "LOCALHOST", "127.0.0.1", "127.3.4.5", "::1", "[::1]"}) {
    EXPECT_FALSE(networkExposedBindHost(host)) << host;
  }
  EXPECT_TRUE(sameBindHost("[::1]", "::1"));
  EXPECT_TRUE(sameBindHost(" Example.LAN ", "example.lan"));
  EXPECT_FALSE(sameBindHost("localhost", "127.0.0.1"));
  EXPECT_FALSE(sameBindHost("0.0.0.0", "127.0.0.1"));
}

TEST(BindHosts, AdvertiseURL) {
  int probes = 0;
  DefaultRouteSource route = [&](const ctx::Context&, bool ipv4) -> errs::Result<netutil::IP> {
    ++probes;
    return *netutil::IP::parse(ipv4 ? "192.0.2.10" : "2001:db8::5");
  };
  auto bg = ctx::background();
  EXPECT_EQ(settingsAdvertiseURL(bg, "0.0.0.0", 3939, route), "http://192.0.2.10:3939");
  EXPECT_EQ(settingsAdvertiseURL(bg, "::", 3939, route), "http://[2001:db8::5]:3939");
  EXPECT_EQ(settingsAdvertiseURL(bg, "192.168.1.4", 8080, route), "http://192.168.1.4:8080");
  EXPECT_EQ(probes, 2);
  // Not exposed, a host name, a bad port, an address others cannot use.
  for (const char* host : {"127.0.0.1", "localhost", "example.lan", "169.254.1.1"}) {
    EXPECT_EQ(settingsAdvertiseURL(bg, host, 3939, route), "") << host;
  }
  EXPECT_EQ(settingsAdvertiseURL(bg, "192.168.1.4", 0, route), "");
  EXPECT_EQ(settingsAdvertiseURL(bg, "192.168.1.4", 65536, route), "");
  // No default route, or one of the other family.
  DefaultRouteSource none = [](const ctx::Context&, bool) -> errs::Result<netutil::IP> {
    return errs::fail("default route has no usable source address");
  };
  EXPECT_EQ(settingsAdvertiseURL(bg, "0.0.0.0", 3939, none), "");
  DefaultRouteSource wrong = [](const ctx::Context&, bool) -> errs::Result<netutil::IP> {
    return *netutil::IP::parse("2001:db8::5");
  };
  EXPECT_EQ(settingsAdvertiseURL(bg, "0.0.0.0", 3939, wrong), "");
}

class SettingsDocument : public SettingsFixture {};

TEST_F(SettingsDocument, FreshDatabaseShowsTheDefaults) {
  SettingsDeps deps;
  deps.AutoConcurrency = [](const ctx::Context&) {
    localconcurrency::Auto a;
    a.Host.GPUMemoryBytes = 8'589'934'592;
    a.Host.Source = "unified_memory";
    a.MLX = 4;
    a.Ollama = 2;
    a.LlamaCpp = 3;
    return a;
  };
  deps.MLXMemoryCeilingBytes = [] { return uint64_t{4'831'838'208}; };
  deps.BenchmarkShareAvailable = [](const ctx::Context&) { return true; };
  start("127.0.0.1", std::move(deps));

  auto reply = call("GET", "/v1/settings");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto doc = reply.json().as_object();
  EXPECT_EQ(doc.at("object"), "quav.halyx.settings");
  EXPECT_EQ(json::serialize(doc.at("bind")), R"({"host":"127.0.0.1","port":3939,"networkExposed":false})");
  EXPECT_EQ(json::serialize(doc.at("cors")), R"({"enabled":false,"allowedOrigins":[]})");
  EXPECT_EQ(json::serialize(doc.at("diagnostics")),
            R"({"gatewayRequestLoggingEnabled":false,"notificationsSuppressed":false})");
  EXPECT_EQ(json::serialize(doc.at("usage")), R"({"trackingEnabled":true,"retentionDays":365,"taskTagging":true})");
  EXPECT_EQ(json::serialize(doc.at("gauge")), R"({"enabled":false,"retentionDays":365})");
  EXPECT_EQ(json::serialize(doc.at("inferenceNetwork")), R"({"traceRetentionDays":7})");
  EXPECT_EQ(json::serialize(doc.at("promptCache")), R"({"autoBreakpoints":true})");
  EXPECT_EQ(json::serialize(doc.at("centralAnalytics")),
            R"({"collectorEnabled":false,"retentionDays":365,"monthlyBudgetUsd":0})");
  EXPECT_EQ(json::serialize(doc.at("benchmarks")), R"({"sharingEnabled":false,"available":true})");
  EXPECT_FALSE(doc.contains("management"));

  const auto& runtime = doc.at("runtime").as_object();
  EXPECT_EQ(runtime.at("managedRootConfigured"), true);
  EXPECT_EQ(std::string(runtime.at("modelsDirectory").as_string()), dir.path());
  EXPECT_EQ(runtime.at("installPolicy"), "feed");
  EXPECT_EQ(runtime.at("downloadedInstallsEnabled"), true);
  EXPECT_EQ(runtime.at("pathBasedInstallEnabled"), false);
  EXPECT_EQ(json::serialize(runtime.at("tuning").at("llamacpp").at("gpuOffload")), R"("enabled")");
  EXPECT_EQ(json::serialize(runtime.at("tuning").at("ollama")),
            R"({"contextLength":0,"parallelRequests":0,"maxLoadedModels":0,"maxQueue":0,"keepAliveMinutes":0,)"
            R"("flashAttention":"","kvCacheType":"","schedSpread":false,"disableThinking":false})");
  EXPECT_EQ(json::serialize(runtime.at("tuningAuto")),
            R"({"gpuMemoryBytes":8589934592,"gpuMemorySource":"unified_memory","mlxParallelRequests":4,)"
            R"("ollamaParallelRequests":2,"llamaCppParallelRequests":3,"mlxMemoryCeilingBytes":4831838208})");
}

TEST_F(SettingsDocument, PendingHostAndStoredValuesShowAsTheyApply) {
  struct Case {
    std::string running;
    std::string row_host;
    std::string want_bind;
  };
  for (const auto& c : std::vector<Case>{
           {"127.0.0.1", "0.0.0.0",
            R"({"host":"127.0.0.1","port":3939,"networkExposed":false,"pendingHost":"0.0.0.0",)"
            R"("pendingNetworkExposed":true,"restartRequired":true})"},
           {"0.0.0.0", "0.0.0.0",
            R"({"host":"0.0.0.0","port":3939,"networkExposed":true,"advertiseUrl":"http://192.0.2.10:3939"})"},
           {"::1", "[::1]", R"({"host":"::1","port":3939,"networkExposed":false})"},
           {"example.lan", "", R"({"host":"example.lan","port":3939,"networkExposed":true})"},
       }) {
    SCOPED_TRACE(c.running);
    domain::SettingsOverride row;
    row.BindHost = c.row_host;
    row.InferenceTraceRetentionDays = 45;
    row.InferenceTraceRetentionDaysSet = true;
    row.UsageRetentionDays = -3;
    row.GaugeRetentionDays = 30;
    ASSERT_TRUE(raw->PutSettingsOverride(ctx::background(), row));
    start(c.running);
    auto doc = call("GET", "/v1/settings").json().as_object();
    EXPECT_EQ(json::serialize(doc.at("bind")), c.want_bind);
    EXPECT_EQ(doc.at("inferenceNetwork").at("traceRetentionDays"), 30);
    EXPECT_EQ(doc.at("usage").at("retentionDays"), 365);
    EXPECT_EQ(doc.at("gauge").at("retentionDays"), 30);
    live.reset();
    api.reset();
    (void)server->Close(ctx::background());
  }
  // The trace retention of a row without its set flag is the default.
  domain::SettingsOverride unset;
  unset.InferenceTraceRetentionDays = 20;
  ASSERT_TRUE(raw->PutSettingsOverride(ctx::background(), unset));
  start();
  EXPECT_EQ(call("GET", "/v1/settings").json().at("inferenceNetwork").at("traceRetentionDays"), 7);
}

TEST_F(SettingsDocument, UnreadableSettingsAnswer500) {
  start();
  raw->db().set_statement_hook([](std::string_view sql, size_t) -> errs::Error {
    if (sql.find("FROM settings") != std::string_view::npos) return errs::New("disk I/O error");
    return {};
  });
  auto reply = call("GET", "/v1/settings");
  raw->db().set_statement_hook(nullptr);
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.json().at("error").at("message"), "Failed to load settings.");
  EXPECT_EQ(reply.body.find("disk I/O"), std::string::npos);
}

}  // namespace
}  // namespace halyx::settingsapi
