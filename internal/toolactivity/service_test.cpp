#include "internal/toolactivity/toolactivity.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/toolstore/fixture_test.h"
#include "testing/tlsserver/tlsserver.h"

namespace halyx::toolactivity {
namespace {

using toolstore::testutil::bg;

TEST(ValidateEndpoint, OnlyPlainHTTPSAddresses) {
  struct Case {
    std::string endpoint;
    bool ok;
  } cases[] = {
      {"https://logs.example.com/ingest", true},
      {"HTTPS://logs.example.com/ingest", true},
      {"https://logs.example.com/ingest?x=1", false},
      {"https://logs.example.com/ingest?", false},
      {"https://logs.example.com/ingest#f", false},
      {"https://user@logs.example.com/ingest", false},
      {"http://logs.example.com/ingest", false},
      {"https:///ingest", false},
      {"https://logs.example.com/" + std::string(2048, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidateEndpoint(c.endpoint).has_value(), c.ok) << c.endpoint;
}

domain::ToolExecution finished(std::string id) {
  domain::ToolExecution e;
  e.ID = std::move(id);
  e.IntegrationID = "int";
  e.IntegrationName = "Int";
  e.ToolID = "int.echo";
  e.ToolName = "echo";
  e.TokenID = "tok";
  e.Policy = "allow";
  e.Status = "succeeded";
  e.CreatedAt = timex::now();
  e.CompletedAt = e.CreatedAt;
  return e;
}

template <class F>
bool eventually(F f) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::yield();
  }
  return false;
}

TEST(ToolActivity, ExportsEachExecutionOnceWithItsIdempotencyKey) {
  toolstore::testutil::ToolTestStore db;
  auto store = std::make_shared<toolstore::SQLiteToolStore>(db.tools);
  auto vault = credentials::NewMemoryVault();
  testing_support::TLSServer receiver;
  receiver.set("/ingest", {.status = 202, .body = "ok"});
  Config cfg{.Store = store, .Vault = vault};
  cfg.TLS.extra_ca_pem = receiver.certificate_pem();
  Service service(cfg);
  ASSERT_TRUE(service.Configure(bg, receiver.base_url() + "/ingest", std::string("tok-1")).has_value());
  ASSERT_TRUE(vault->Resolve(bg, std::string(logTokenRef)).has_value());

  ASSERT_TRUE(store->PutToolExecution(bg, finished("tex_one")).has_value());
  service.Wake();
  ASSERT_TRUE(eventually([&] { return receiver.hits("/ingest") == 1; }));
  auto head = receiver.last_request("/ingest");
  EXPECT_NE(head.find("Idempotency-Key: tex_one"), std::string::npos) << head;
  EXPECT_NE(head.find("Authorization: Bearer tok-1"), std::string::npos) << head;
  ASSERT_TRUE(eventually([&] {
    auto d = store->GetToolActivityLogDestination(bg);
    return d && *d && (*d)->LastDeliveredAt.has_value();
  }));

  // A redirect is not followed: the delivery is rejected and kept.
  receiver.set("/ingest", {.status = 302, .headers = {{"Location", receiver.base_url() + "/elsewhere"}}});
  ASSERT_TRUE(store->PutToolExecution(bg, finished("tex_two")).has_value());
  service.Wake();
  ASSERT_TRUE(eventually([&] {
    auto d = store->GetToolActivityLogDestination(bg);
    return d && *d && (*d)->LastErrorCode == "receiver_rejected";
  }));
  EXPECT_EQ(receiver.hits("/elsewhere"), 0);
  EXPECT_EQ(store->ToolActivityLogPending(bg).value_or(0), 1);

  // A new token goes under the other reference and the old one is removed.
  ASSERT_TRUE(service.Configure(bg, receiver.base_url() + "/ingest", std::string("tok-2")).has_value());
  EXPECT_TRUE(vault->Resolve(bg, std::string(logTokenNextRef)).has_value());
  EXPECT_FALSE(vault->Resolve(bg, std::string(logTokenRef)).has_value());
  // Changing the endpoint without the token again is refused.
  auto moved = service.Configure(bg, receiver.base_url() + "/other", std::nullopt);
  ASSERT_FALSE(moved.has_value());
  EXPECT_TRUE(errs::is(moved.error(), ErrDestinationInvalid));
  ASSERT_TRUE(service.Close(bg).has_value());
}

TEST(ToolActivity, RecordedInputsAreCompletedByTheirOutcome) {
  toolstore::testutil::ToolTestStore db;
  auto store = std::make_shared<toolstore::SQLiteToolStore>(db.tools);
  domain::ToolIntegration in;
  in.ID = "int";
  in.Name = "Int";
  in.Transport = "stdio";
  in.Command = "/bin/true";
  in.Enabled = true;
  in.RecordInputs = true;
  in.CreatedAt = in.UpdatedAt = timex::now();
  ASSERT_TRUE(store->PutToolIntegration(bg, in).has_value());
  Config cfg{.Store = store, .Vault = credentials::NewMemoryVault()};
  cfg.Sanitize = [](const ctx::Context&, std::string_view raw) -> errs::Result<std::string> {
    return std::string(raw);
  };
  Service service(cfg);
  struct Case {
    std::string id;
    std::string status;  // of the execution
    std::string raw;
    std::string want;
  } cases[] = {
      {"tex_ok", "succeeded", R"({"q":"x"})", "recorded"},
      {"tex_big", "succeeded", "\"" + std::string(32767, 'a') + "\"", "too_large"},
      {"tex_refused", "blocked", "{}", "unavailable"},
  };
  for (const auto& c : cases) {
    auto e = finished(c.id);
    e.Status = c.status;
    ASSERT_TRUE(store->PutToolExecution(bg, e).has_value());
    ASSERT_EQ(store->GetRecordedToolInputs(bg, c.id, timex::now())->Status, "pending") << c.id;
    service.Record(c.id, c.raw);
  }
  for (const auto& c : cases) {
    EXPECT_TRUE(eventually([&] {
      auto r = store->GetRecordedToolInputs(bg, c.id, timex::now());
      return r && r->Status == c.want;
    })) << c.id;
  }
  ASSERT_TRUE(service.Close(bg).has_value());
}

}  // namespace
}  // namespace halyx::toolactivity
