#include "internal/inferenceext/stored_responses.h"

#include <cstring>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "internal/http/fakes.h"
#include "internal/inferenceext/scripted_adapter_test.h"
#include "internal/inferenceext/request_settings.h"
#include "internal/httpapi/testutil_test.h"
#include "internal/logging/logging.h"

namespace halyx::inferenceext {
namespace {

using PieceBody = httpapi::testing::SteppedBody;
using testing::ScriptedAdapter;

TEST(StoredResponses, ValidResponseIDs) {
  struct Case {
    std::string id;
    bool valid;
  } cases[] = {
      {"resp_abc123", true}, {"", false},        {" resp", false},          {"resp ", false},
      {"a/b", false},        {".", false},       {"..", false},             {"a..b", true},
      {"r\x01", false},      {"r\x7f", false},   {"caf\xc3\xa9", false},    {std::string(512, 'a'), true},
      {std::string(513, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(validResponseID(c.id), c.valid) << c.id;
}

TEST(StoredResponses, JSONIdWithinTheScanWindowAndTheBodyReplayedWhole) {
  std::string pad(70000, 'x');
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> id;
  } cases[] = {
      {"first member", R"({"id":"resp_1","object":"response"})", "resp_1"},
      {"after other members", R"( { "object" : {"nested":{"id":"no"}} , "id" : "resp_2" } )", "resp_2"},
      {"numeric id", R"({"id":12,"x":1})", std::nullopt},
      {"beyond the window", R"({"pad":")" + pad + R"(","id":"resp_3"})", std::nullopt},
      {"not an object", R"(["id","resp_4"])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = std::make_shared<PieceBody>(c.body, 1000);
    auto captured = captureTopLevelResponseID(src);
    EXPECT_EQ(captured.id, c.id);
    auto all = http::read_all(*captured.body);
    ASSERT_TRUE(all.has_value());
    EXPECT_TRUE(*all == c.body);
    (void)captured.body->close();
    EXPECT_TRUE(src->closed);
  }
}

TEST(StoredResponses, EventsSplitAndIds) {
  std::string buf = "data: a\r\n\r\ndata: b\n\ndata: c\r\rrest";
  EXPECT_EQ(nextSSEEvent(buf), "data: a");
  EXPECT_EQ(nextSSEEvent(buf), "data: b");
  EXPECT_EQ(nextSSEEvent(buf), "data: c");
  EXPECT_EQ(nextSSEEvent(buf), std::nullopt);
  EXPECT_EQ(buf, "rest");

  EXPECT_EQ(responseIDFromSSEEvent("event: response.created\r\ndata: {\"type\":\"response.created\",\r\ndata: "
                                   "\"response\":{\"id\":\"resp_9\"}}\r"),
            "resp_9");
  EXPECT_EQ(responseIDFromSSEEvent("data: [DONE]"), std::nullopt);
  EXPECT_EQ(responseIDFromSSEEvent(R"(data: {"type":"error","response":{"id":"x"}})"), std::nullopt);
  EXPECT_EQ(responseIDFromSSEEvent(": comment"), std::nullopt);
}

TEST(StoredResponses, StreamRecordsTheFirstIdOnceWithinItsRead) {
  std::string stream =
      "event: response.created\n"
      "data: {\"type\":\"response.created\",\"response\":{\"id\":\"resp_s\"}}\n\n"
      "event: response.completed\n"
      "data: {\"type\":\"response.completed\",\"response\":{\"id\":\"resp_other\"}}\n\n";
  std::vector<std::string> stored;
  size_t readsBeforeStore = 0;
  size_t reads = 0;
  responseRouteCaptureBody body(std::make_shared<PieceBody>(stream, 17, errs::Error{}, [&] { ++reads; }),
                                [&](const std::string& id) {
                                  stored.push_back(id);
                                  readsBeforeStore = reads;
                                });
  std::string out;
  char b[64];
  for (;;) {
    auto n = body.read(b, sizeof b);
    ASSERT_TRUE(n.has_value());
    if (*n == 0) break;
    out.append(b, *n);
    // The id is recorded within the read that completed its event.
    if (out.find("}}\n\n") != std::string::npos && stored.empty()) FAIL() << "not recorded in time";
  }
  EXPECT_EQ(out, stream);
  EXPECT_EQ(stored, std::vector<std::string>{"resp_s"});
  EXPECT_GT(readsBeforeStore, 0u);
}

class CreateWriterTest : public ::testing::Test {
 protected:
  httpapi::testing::TempDir dir;
  std::shared_ptr<store::SQLiteStore> st = httpapi::testing::open_store(dir);
  domain::Model model = [] {
    domain::Model m;
    m.ID = "openai/gpt-5";
    m.ProviderID = "openai";
    return m;
  }();
  domain::Provider provider = [] {
    domain::Provider p;
    p.ID = "openai";
    p.Kind = "openai";
    p.Enabled = true;
    return p;
  }();
  responsesCreateWriter writer{st, [](http::ResponseWriter& w, providers::Response resp) {
                                 w.header().set("Content-Type", resp.Headers.get("Content-Type"));
                                 w.write_header(resp.StatusCode);
                                 if (resp.Body) {
                                   auto all = http::read_all(*resp.Body);
                                   if (all) (void)w.write(*all);
                                 }
                               }};

  void SetUp() override {
    ASSERT_TRUE(st->PutProvider(ctx::background(), provider).has_value());
    domain::Model m = model;
    m.Name = "gpt-5";
    auto put = st->PutModel(ctx::background(), m);
    ASSERT_TRUE(put.has_value()) << put.error().message();
  }

  providers::Response reply(int status, std::string contentType, std::string body) {
    providers::Response resp;
    resp.StatusCode = status;
    resp.Headers.set("Content-Type", contentType);
    resp.Body = http::string_body(std::move(body));
    return resp;
  }
  std::optional<domain::ResponseRoute> find(std::string_view id) {
    return st->FindResponseRoute(ctx::background(), id).value();
  }
};

TEST_F(CreateWriterTest, JSONRepliesRecordRoutesOnlyOnSuccess) {
  auto req = http::RequestBuilder("POST", "/v1/responses").build();
  domain::Preset preset;
  preset.Slug = "fast";
  {
    http::RecordingWriter w;
    writer.write(w, req, reply(201, "application/json", R"({"id":"resp_ok","output":[]})"), model, provider, false, "",
                 &preset, "tok_creator1");
    EXPECT_EQ(w.code(), 201);
    EXPECT_EQ(w.body(), R"({"id":"resp_ok","output":[]})");
    auto route = find("resp_ok");
    ASSERT_TRUE(route);
    EXPECT_EQ(route->ProviderID, "openai");
    EXPECT_EQ(route->ModelID, "openai/gpt-5");
    EXPECT_EQ(boost::json::serialize(route->Metadata),
              R"({"presetSlug":"fast","source":"responses.create","tokenId":"tok_creator1"})");
  }
  {
    http::RecordingWriter w;
    writer.write(w, req, reply(400, "application/json", R"({"id":"resp_bad"})"), model, provider, false, "", nullptr,
                 "");
    EXPECT_EQ(w.code(), 400);
    EXPECT_FALSE(find("resp_bad"));
  }
  {
    // Asked for a stream, answered with JSON: nothing recorded.
    http::RecordingWriter w;
    writer.write(w, req, reply(200, "application/json", R"({"id":"resp_s"})"), model, provider, true, "", nullptr, "");
    EXPECT_FALSE(find("resp_s"));
  }
  {
    // A stream without preset or OpenCode session records nothing.
    http::RecordingWriter w;
    writer.write(w, req,
                 reply(200, "text/event-stream",
                       "data: {\"type\":\"response.created\",\"response\":{\"id\":\"resp_nostore\"}}\n\n"),
                 model, provider, true, "", nullptr, "");
    EXPECT_FALSE(find("resp_nostore"));
    writer.write(w, req,
                 reply(200, "text/event-stream",
                       "data: {\"type\":\"response.created\",\"response\":{\"id\":\"resp_stream\"}}\n\n"),
                 model, provider, true, "", &preset, "");
    EXPECT_TRUE(find("resp_stream"));
  }
}


TEST_F(CreateWriterTest, FollowUpsReachTheRecordedProvider) {
  auto adapter = std::make_shared<ScriptedAdapter>("openai");
  responseRouteFollowUp followUp;
  followUp.st = st;
  followUp.resolveModel = newResponseRouteModelResolver(
      st,
      [&](const ctx::Context&, const domain::Preset&) -> errs::Result<std::optional<domain::Model>> {
        return std::optional<domain::Model>(model);
      },
      [&](const ctx::Context&, std::string_view id) -> errs::Result<std::optional<domain::Model>> {
        if (id == model.ID) return std::optional<domain::Model>(model);
        return std::optional<domain::Model>();
      });
  followUp.adapters["openai"] = adapter;
  followUp.writeResponse = writer.writeResponse;
  followUp.caller = [](const http::Request& r) {
    return responseRouteCaller{r.header.get("X-Test-Token"), r.header.get("X-Test-Admin") == "1"};
  };

  domain::ResponseRoute route;
  route.ID = "resp_1";
  route.ProviderID = "openai";
  route.ModelID = model.ID;
  route.CreatedAt = timex::now();
  route.Metadata = responseRouteMetadata("", nullptr, provider, "tok_creator1");
  ASSERT_TRUE(st->PutResponseRoute(ctx::background(), route).has_value());

  auto call = [&](std::string method, std::string target, std::string pathID, std::string token,
                  std::string_view suffix = "", bool del = false, bool admin = false) {
    auto r = http::RequestBuilder(method, target)
                 .header("X-Test-Token", token)
                 .header("X-Test-Admin", admin ? "1" : "0")
                 .path_value("id", pathID)
                 .build();
    auto w = std::make_unique<http::RecordingWriter>();
    followUp.handle(*w, r, method, suffix, del);
    return w;
  };

  auto got = call("GET", "/v1/responses/resp_1?after=x", "resp_1", "tok_creator1");
  EXPECT_EQ(got->code(), 200);
  ASSERT_EQ(adapter->seen.size(), 1u);
  EXPECT_EQ(adapter->seen[0].UpstreamPath, "/responses/resp_1");
  EXPECT_EQ(adapter->seen[0].Method, "GET");
  EXPECT_EQ(adapter->seen[0].RawQuery, "after=x");
  EXPECT_TRUE(adapter->seen[0].Body.empty());

  auto items = call("GET", "/v1/responses/resp_1/input_items", "resp_1", "tok_other22", "/input_items", false, true);
  EXPECT_EQ(items->code(), 200);  // an administrator may read any
  EXPECT_EQ(adapter->seen.back().UpstreamPath, "/responses/resp_1/input_items");

  auto other = call("GET", "/v1/responses/resp_1", "resp_1", "tok_other22");
  EXPECT_EQ(other->code(), 404);
  EXPECT_NE(other->body().find("RESPONSE_NOT_FOUND"), std::string::npos);

  for (auto [pathID, message] : {std::pair<std::string, std::string>{"a%2Fb", "path-safe identifier"},
                                 {"%zz", "valid percent-encoding"},
                                 {std::string(513, 'r'), "path-safe identifier"}}) {
    auto bad = call("GET", "/v1/responses/x", pathID, "tok_creator1");
    EXPECT_EQ(bad->code(), 400) << pathID;
    EXPECT_NE(bad->body().find(message), std::string::npos) << bad->body();
  }
  EXPECT_EQ(call("GET", "/v1/responses/resp_none", "resp_none", "tok_creator1")->code(), 404);

  adapter->status = 404;
  EXPECT_EQ(call("DELETE", "/v1/responses/resp_1", "resp_1", "tok_creator1", "", true)->code(), 404);
  EXPECT_TRUE(find("resp_1"));  // a refused delete keeps the route
  adapter->status = 200;
  EXPECT_EQ(call("DELETE", "/v1/responses/resp_1", "resp_1", "tok_creator1", "", true)->code(), 200);
  EXPECT_EQ(adapter->seen.back().Method, "DELETE");
  EXPECT_FALSE(find("resp_1"));

  // A disabled provider answers 501 naming the model and the family.
  ASSERT_TRUE(st->PutResponseRoute(ctx::background(), route).has_value());
  domain::Provider off = provider;
  off.Enabled = false;
  ASSERT_TRUE(st->PutProvider(ctx::background(), off).has_value());
  auto disabled = call("GET", "/v1/responses/resp_1", "resp_1", "tok_creator1");
  EXPECT_EQ(disabled->code(), 501);
  EXPECT_NE(disabled->body().find("openai.responses"), std::string::npos);
}

TEST_F(CreateWriterTest, PresetRoutesFollowTheirPreset) {
  domain::Preset preset;
  preset.Slug = "fast";
  preset.ModelID = model.ID;
  auto put = st->PutPreset(ctx::background(), preset);
  ASSERT_TRUE(put.has_value()) << put.error().message();
  domain::Model elsewhere = model;
  elsewhere.ID = "openai/gpt-4o";
  domain::Model target = model;
  auto resolver = newResponseRouteModelResolver(
      st,
      [&](const ctx::Context&, const domain::Preset&) -> errs::Result<std::optional<domain::Model>> {
        return std::optional<domain::Model>(target);
      },
      [&](const ctx::Context&, std::string_view) -> errs::Result<std::optional<domain::Model>> {
        return std::optional<domain::Model>(model);
      });
  domain::ResponseRoute route;
  route.ID = "resp_p";
  route.ProviderID = "openai";
  route.ModelID = model.ID;
  route.Metadata = responseRouteMetadata("", &preset, provider, "");
  auto same = resolver(ctx::background(), route);
  ASSERT_TRUE(same.has_value());
  EXPECT_TRUE(same->found);
  ASSERT_TRUE(same->preset);
  EXPECT_EQ(same->preset->Slug, "fast");
  target = elsewhere;
  EXPECT_FALSE(resolver(ctx::background(), route)->found);
  ASSERT_TRUE(st->DeletePresetBySlug(ctx::background(), "fast").has_value());
  target = model;
  EXPECT_FALSE(resolver(ctx::background(), route)->found);
}

}  // namespace
}  // namespace halyx::inferenceext
