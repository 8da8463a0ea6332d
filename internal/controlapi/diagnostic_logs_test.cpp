#include <thread>

#include <gtest/gtest.h>

#include "internal/diagnosticlogs/journal.h"
#include "internal/controlapi/fixture_test.h"
#include "internal/jsonx/jsonx.h"

namespace halyx::controlapi {
namespace {

namespace json = boost::json;

class OneMemberCluster : public ClusterMembers {
 public:
  errs::Result<std::pair<MemberEndpoint, bool>> NetworkEndpoint(std::string_view id) override {
    if (id == "mbr_self") return std::pair(MemberEndpoint{"http://127.0.0.1:1", "", "", ""}, true);
    if (id != "mbr_peer") return errs::fail("cluster member not found");
    return std::pair(MemberEndpoint{base + "/", "node-secret", "controller-0001", "Studio"}, false);
  }
  std::string base;
};

class FixedMembership : public ClusterMembership {
 public:
  errs::Result<std::optional<std::string>> ControllerID() override { return controller; }
  std::optional<std::string> controller;
};

class ControlLogsTest : public testing::ControlFixture {
 protected:
  void SetUp() override {
    ControlFixture::SetUp();
    runtime_dir = dir.path() + "/runtime";
    cluster = std::make_shared<OneMemberCluster>();
    membership = std::make_shared<FixedMembership>();
    member = std::make_unique<testing::LiveServer>([this](http::ResponseWriter& w, http::Request& r) {
      std::chrono::milliseconds delay;
      {
        std::lock_guard lock(mu);
        delay = member_delay;
      }
      std::this_thread::sleep_for(delay);
      std::lock_guard lock(mu);
      seen_auth = r.header.get("Authorization");
      seen_controller = r.header.get("X-Halyx-Cluster-Controller");
      seen_query = r.raw_query;
      w.header().set("Content-Type", "application/json");
      w.write_header(member_status);
      (void)w.write(member_body);
    });
    cluster->base = "http://127.0.0.1:" + std::to_string(member->port());
    ControlDeps deps;
    deps.RuntimeDir = runtime_dir;
    deps.Version = "1.2.3";
    deps.Cluster = cluster;
    deps.Membership = membership;
    deps.Catalogue = std::make_shared<ClusterOnly>();
    start(deps);
  }
  void TearDown() override {
    member.reset();
    ControlFixture::TearDown();
  }
  void member_replies(int status, std::string body) {
    std::lock_guard lock(mu);
    member_status = status;
    member_body = std::move(body);
  }

  class ClusterOnly : public RuntimeCatalogue {
   public:
    std::vector<RuntimeDescriptor> Descriptors() const override {
      RuntimeDescriptor d;
      d.ID = "cluster";
      d.Cluster = true;
      return {d};
    }
    std::optional<RuntimeDescriptor> Find(std::string_view id) const override {
      if (id == "cluster") return Descriptors()[0];
      return std::nullopt;
    }
  };

  std::string runtime_dir;
  std::shared_ptr<OneMemberCluster> cluster;
  std::shared_ptr<FixedMembership> membership;
  std::unique_ptr<testing::LiveServer> member;
  std::mutex mu;
  int member_status = 200;
  std::chrono::milliseconds member_delay{0};
  std::string member_body;
  std::string seen_auth, seen_controller, seen_query;
};

TEST_F(ControlLogsTest, LocalSourcesAndEntries) {
  auto empty = call("GET", "/v1/runtime/diagnostics/log-sources");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.header.get("Cache-Control"), "no-store");
  EXPECT_EQ(empty.header.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(empty.body,
            R"({"object":"list","data":[{"runtimeVersion":"1.2.3","id":"runtime","kind":"runtime","state":"unavailable"}]})"
            "\n");

  auto journal = diagnosticlogs::Journal::Open(runtime_dir);
  ASSERT_TRUE(journal.has_value()) << journal.error().message();
  (*journal)->RecordFailure(errs::New("boom"));
  (*journal)->Close();

  auto page = call("GET", "/v1/runtime/diagnostics/log-entries");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.json().at("object"), "quav.halyx.log_entries");
  EXPECT_EQ(page.json().at("source").at("runtimeVersion"), "1.2.3");
  EXPECT_EQ(page.json().at("data").as_array().size(), 1u);

  // Served locally for this machine's own member id: the same reply.
  auto self = call("GET", "/v1/runtime/diagnostics/log-entries?memberId=mbr_self");
  EXPECT_EQ(self.body, page.body);

  struct Case {
    std::string query;
    int status;
    std::string message;
  } cases[] = {
      {"from=2026-01-02", 400, "Log time filters must use RFC3339 timestamps."},
      {"cursor=a&before=b", 400, "Log filters or cursor are invalid."},
      {"source=worker:x:1", 404, "This log source is no longer available. Refresh the sources."},
      {"memberId=mbr_none", 404, "This cluster member is not available."},
  };
  for (const auto& c : cases) {
    auto r = call("GET", "/v1/runtime/diagnostics/log-entries?" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.json().at("error").at("message"), json::value(c.message)) << c.query;
    EXPECT_EQ(r.header.get("Cache-Control"), "no-store");
  }
}

TEST_F(ControlLogsTest, MemberRelayChecksWhatComesBack) {
  member_replies(200, R"({"data":[{"id":"runtime","kind":"runtime","state":"available","runtimeVersion":"9.9"}]})");
  auto sources = call("GET", "/v1/runtime/diagnostics/log-sources?memberId=mbr_peer");
  ASSERT_EQ(sources.status, 200) << sources.body;
  EXPECT_EQ(sources.json().at("data").at(0).at("runtimeVersion"), "9.9");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen_auth, "Bearer node-secret");
    EXPECT_EQ(seen_controller, "controller-0001");
    EXPECT_EQ(seen_query, "action=sources");
  }

  std::string entries = R"({"object":"quav.halyx.log_entries","source":{"id":"runtime","kind":"runtime","state":"available"},"data":[)";
  for (int i = 0; i < 201; i++) {
    entries += std::string(i ? "," : "") +
               R"({"id":"0123456789abcdef:)" + std::to_string(i) +
               R"(","time":"2026-01-01T00:00:00Z","level":"info","code":"RUNTIME_STARTED","message":"m"})";
  }
  entries += R"(],"gap":false,"omitted":0,"correlation":"source"})";
  struct Case {
    int status;
    std::string body;
    int want;
    std::string code;
  } cases[] = {
      {200, entries, 502, "LOG_MEMBER_UNAVAILABLE"},
      {200, std::string(600 * 1024, ' ') + "{}", 502, "LOG_MEMBER_UNAVAILABLE"},
      {200, "not json", 502, "LOG_MEMBER_UNAVAILABLE"},
      {404, R"({"error":{"code":"LOG_SOURCE_UNAVAILABLE","message":"secret path /x"}})", 404, "LOG_SOURCE_UNAVAILABLE"},
      {404, "404 page not found", 503, "LOGS_UNSUPPORTED"},
      {302, "", 503, "LOG_MEMBER_UNAVAILABLE"},
      {500, R"({"error":{"message":"/home/secret"}})", 503, "LOG_MEMBER_UNAVAILABLE"},
  };
  for (const auto& c : cases) {
    member_replies(c.status, c.body);
    auto r = call("GET", "/v1/runtime/diagnostics/log-entries?memberId=mbr_peer");
    EXPECT_EQ(r.status, c.want) << c.status;
    EXPECT_EQ(r.json().at("error").at("code"), json::value(c.code)) << c.status;
    EXPECT_EQ(r.body.find("secret"), std::string::npos);
  }
}

TEST_F(ControlLogsTest, SlowMemberIsUnreachable) {
  {
    std::lock_guard lock(mu);
    member_delay = std::chrono::milliseconds(3500);
  }
  member_replies(200, R"({"data":[{"id":"runtime","kind":"runtime","state":"available"}]})");
  auto r = call("GET", "/v1/runtime/diagnostics/log-sources?memberId=mbr_peer");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.json().at("error").at("message"), "The cluster member could not be reached.");
  EXPECT_EQ(r.header.get("Cache-Control"), "no-store");
}

TEST_F(ControlLogsTest, MemberSideChecksTheController) {
  auto plain = call("GET", "/v1/services/cluster/cluster/worker/diagnostics?action=sources");
  EXPECT_EQ(plain.status, 200) << plain.body;
  membership->controller = "controller-0001";
  auto other = live->send("GET", "/v1/services/cluster/cluster/worker/diagnostics",
                          {{"Authorization", "Bearer " + testing::kControlAdminToken},
                           {"X-Halyx-Cluster-Controller", "controller-0002"}});
  EXPECT_EQ(other.status, 403);
  auto same = live->send("GET", "/v1/services/cluster/cluster/worker/diagnostics?action=sources",
                         {{"Authorization", "Bearer " + testing::kControlAdminToken},
                          {"X-Halyx-Cluster-Controller", "controller-0001"}});
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(call("GET", "/v1/services/cluster/cluster/worker/diagnostics?memberId=mbr_x").status, 400);
  EXPECT_EQ(call("GET", "/v1/services/ollama/cluster/worker/diagnostics").status, 404);
}

}  // namespace
}  // namespace halyx::controlapi
