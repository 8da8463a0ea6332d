#include "internal/mcpapi/subscriptions.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "internal/http/fakes.h"
#include "internal/httpapi/auth.h"
#include "internal/mcpapi/mcp_api.h"
#include "internal/toolstore/fixture_test.h"

namespace halyx::mcpapi {
namespace {

using namespace std::chrono_literals;
using toolstore::testutil::bg;

size_t count(const std::string& text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

constexpr std::string_view listenBody =
    R"({"jsonrpc":"2.0","id":"s-1","method":"subscriptions/listen","params":{"notifications":{"toolsListChanged":true}}})";
constexpr std::string_view ackFrame =
    "event: message\ndata: "
    R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":{"_meta":{"io.modelcontextprotocol/subscriptionId":"s-1"},"notifications":{"toolsListChanged":true}}})"
    "\n\n";
constexpr std::string_view changedFrame =
    "event: message\ndata: "
    R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed","params":{"_meta":{"io.modelcontextprotocol/subscriptionId":"s-1"}}})"
    "\n\n";
constexpr std::string_view completionFrame =
    "event: message\ndata: "
    R"({"id":"s-1","jsonrpc":"2.0","result":{"_meta":{"io.modelcontextprotocol/subscriptionId":"s-1"}}})"
    "\n\n";

class ListenTest : public ::testing::Test {
 protected:
  toolstore::testutil::ToolTestStore db;
  std::shared_ptr<toolstore::SQLiteToolStore> store = std::make_shared<toolstore::SQLiteToolStore>(db.tools);
  // Credential hashes of the stored keys.
  std::map<std::string, std::string> keys{{"hash-a", "tok_a"}, {"hash-b", "tok_b"}};
  std::shared_ptr<ToolListSubscribers> subs = std::make_shared<ToolListSubscribers>(
      [this](const ctx::Context&, std::string_view hash) -> errs::Result<std::optional<std::string>> {
        auto it = keys.find(std::string(hash));
        if (it == keys.end()) return std::optional<std::string>();
        return std::optional<std::string>(it->second);
      });
  std::shared_ptr<toolgateway::Manager> manager = std::make_shared<toolgateway::Manager>(
      store, credentials::NewMemoryVault(),
      toolgateway::ManagerOptions{.OnCatalogChanged = [this] { subs->notifyToolListChanged(); }});
  Timers timers;
  std::unique_ptr<MCPAPI> api;

  void SetUp() override { build(); }
  void build() {
    api = std::make_unique<MCPAPI>(Deps{.Store = store, .Manager = manager, .Subscribers = subs, .Timers = timers},
                                   std::string(32, 'k'));
  }

  static httpapi::auditActor actor(std::string id, std::string hash) {
    httpapi::auditActor a;
    a.Type = "token";
    a.ID = std::move(id);
    a.CredentialHash = std::move(hash);
    return a;
  }

  // A stream on its own thread, as the server would run it.
  struct Stream {
    http::RecordingWriter w;
    ctx::CancelFunc cancel;
    std::thread t;
    ~Stream() {
      if (cancel) cancel();
      if (t.joinable()) t.join();
    }
  };
  std::unique_ptr<Stream> open(const httpapi::auditActor& a, std::string_view body = listenBody) {
    auto s = std::make_unique<Stream>();
    auto [c, cancel] = ctx::with_cancel(httpapi::contextWithAuditActor(bg, a));
    s->cancel = cancel;
    auto req = std::make_shared<http::Request>(http::RequestBuilder("POST", "/mcp").body(std::string(body)).context(c).build());
    s->t = std::thread([this, req, w = &s->w] { api->handleMCP(*w, *req); });
    return s;
  }
  static std::shared_ptr<mcpToolsSubscriber> sub(std::string actor_id) {
    auto s = std::make_shared<mcpToolsSubscriber>();
    s->actorID = std::move(actor_id);
    return s;
  }
};

TEST_F(ListenTest, StreamAcknowledgesTellsOfChangesAndCompletesWhenItsKeyIsRotated) {
  auto s = open(actor("tok_a", "hash-a"));
  ASSERT_TRUE(s->w.wait_body(ackFrame.size(), 5s));
  EXPECT_EQ(s->w.body(), ackFrame);
  EXPECT_EQ(s->w.sent_header().get("Content-Type"), "text/event-stream");
  EXPECT_EQ(s->w.sent_header().get("Cache-Control"), "no-store");

  // A new integration: the manager's discovery finds a changed catalogue.
  domain::ToolIntegration i;
  i.ID = "fake";
  i.Name = "Fake";
  i.Transport = std::string(domain::ToolTransportStdio);
  i.Command = HALYX_FAKE_MCP_STDIO;
  i.Enabled = true;
  i.CreatedAt = i.UpdatedAt = timex::Time::from_unix(1700000000);
  ASSERT_TRUE(store->PutToolIntegration(bg, i));
  auto listed = manager->ListConfiguredTools(bg, {i});
  ASSERT_FALSE(listed.Tools.empty());
  ASSERT_TRUE(s->w.wait_body(ackFrame.size() + changedFrame.size(), 5s));

  // Another key's rotation leaves the stream alone; its own ends it.
  subs->closeToolListSubscribersForActor("tok_b");
  subs->closeToolListSubscribersForActor("tok_a");
  s->t.join();
  EXPECT_EQ(s->w.body(), std::string(ackFrame) + std::string(changedFrame) + std::string(completionFrame));
  EXPECT_EQ(subs->size(), 0u);
}

TEST_F(ListenTest, WakesPendingTogetherMakeOneFrame) {
  auto s = sub("tok_a");
  s->credentialHash = "hash-a";
  ASSERT_EQ(*subs->registerAuthenticatedToolListSubscriber(bg, s), mcpSubscriptionRegistration::Registered);
  subs->notifyToolListChanged();
  subs->notifyToolListChanged();
  EXPECT_TRUE(s->wake);
  s->wake = false;  // the stream took the one signal
  EXPECT_FALSE(s->wake);
  subs->notifyToolListChanged();
  EXPECT_TRUE(s->wake);
}

TEST_F(ListenTest, RefusalsBeforeTheStreamStarts) {
  // Sixteen streams of key a: its seventeenth is refused; with 256 open in
  // all, so is a stream of a key that has none.
  std::vector<std::shared_ptr<mcpToolsSubscriber>> held;
  for (int n = 0; n < 16; ++n) {
    held.push_back(sub("tok_a"));
    held.back()->credentialHash = "hash-a";
    ASSERT_EQ(*subs->registerAuthenticatedToolListSubscriber(bg, held.back()), mcpSubscriptionRegistration::Registered);
  }
  struct Case {
    httpapi::auditActor who;
    std::string body;
    int status;
    std::string want;
  } cases[] = {
      {actor("tok_a", "hash-a"), std::string(listenBody), 429,
       R"({"error":{"code":-32000,"data":{"maxPerToken":16,"reason":"subscription_limit"},"message":"Too many active subscriptions"},"id":"s-1","jsonrpc":"2.0"})"},
      // A secret that is no stored key's (a chat session's, or a rotated key's).
      {actor("tok_a", "hash-old"), std::string(listenBody), 401, R"("code":"UNAUTHORIZED","message":"A valid local Halyx token is required.")"},
      {actor("tok_b", ""), std::string(listenBody), 401, R"("code":"UNAUTHORIZED")"},
      {actor("tok_b", "hash-b"), R"({"jsonrpc":"2.0","method":"subscriptions/listen"})", 400,
       R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
  };
  for (const auto& c : cases) {
    auto s = open(c.who, c.body);
    s->t.join();
    EXPECT_EQ(s->w.code(), c.status) << c.want;
    EXPECT_NE(s->w.body().find(c.want), std::string::npos) << s->w.body();
    if (c.status == 429) EXPECT_EQ(s->w.sent_header().get("Retry-After"), "1");
  }
  for (int n = 0; n < 240; ++n) {
    std::string id = "tok_x" + std::to_string(n / 16);
    keys["hash-" + id] = id;
    held.push_back(sub(id));
    held.back()->credentialHash = "hash-" + id;
    ASSERT_EQ(*subs->registerAuthenticatedToolListSubscriber(bg, held.back()), mcpSubscriptionRegistration::Registered);
  }
  ASSERT_EQ(subs->size(), 256u);
  auto s = open(actor("tok_b", "hash-b"));
  s->t.join();
  EXPECT_EQ(s->w.code(), 429);
  EXPECT_EQ(s->w.sent_header().get("Retry-After"), "1");
}

TEST_F(ListenTest, WithoutToolsListChangedTheStreamCompletesAtOnce) {
  auto s = open(actor("tok_a", "hash-a"), R"({"jsonrpc":"2.0","id":7,"method":"subscriptions/listen","params":{}})");
  s->t.join();
  EXPECT_EQ(s->w.body(),
            "event: message\ndata: "
            R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":{"_meta":{"io.modelcontextprotocol/subscriptionId":7},"notifications":{}}})"
            "\n\nevent: message\ndata: "
            R"({"id":7,"jsonrpc":"2.0","result":{"_meta":{"io.modelcontextprotocol/subscriptionId":7}}})"
            "\n\n");
  EXPECT_EQ(subs->size(), 0u);
}

TEST_F(ListenTest, ShutdownCompletesOpenStreamsAndLaterOnesAtOnce) {
  auto s = open(actor("tok_a", "hash-a"));
  ASSERT_TRUE(s->w.wait_body(ackFrame.size(), 5s));
  subs->close();
  s->t.join();
  EXPECT_EQ(s->w.body(), std::string(ackFrame) + std::string(completionFrame));

  auto late = open(actor("tok_a", "hash-a"));
  late->t.join();
  EXPECT_EQ(late->w.body(), std::string(ackFrame) + std::string(completionFrame));
}

TEST_F(ListenTest, KeepalivesFlowAndAGoneClientEndsTheStreamWithoutAFrame) {
  timers.SubscriptionKeepalive = 20ms;
  build();
  auto s = open(actor("tok_a", "hash-a"));
  std::string two_keepalives = std::string(ackFrame) + ": keepalive\n\n: keepalive\n\n";
  ASSERT_TRUE(s->w.wait_body(two_keepalives.size(), 5s));
  EXPECT_TRUE(s->w.body().starts_with(two_keepalives));
  s->cancel();
  s->t.join();
  EXPECT_EQ(count(s->w.body(), "event: message"), 1u);
  EXPECT_EQ(subs->size(), 0u);

  // A keep-alive that cannot be written ends the stream too.
  auto failing = open(actor("tok_a", "hash-a"));
  ASSERT_TRUE(failing->w.wait_body(ackFrame.size(), 5s));
  failing->w.fail_writes(errs::Error::make("broken pipe"));
  failing->t.join();
  EXPECT_EQ(subs->size(), 0u);
}

}  // namespace
}  // namespace halyx::mcpapi
