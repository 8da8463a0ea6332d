#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/http/fakes.h"
#include "internal/httpapi/auth.h"
#include "internal/toolprofileapi/toolprofile_api.h"
#include "internal/toolstore/fixture_test.h"

namespace halyx::toolprofileapi {
namespace {

namespace json = boost::json;
using toolstore::testutil::bg;

constexpr std::string_view managedID = "tpm_0123456789abcdef0123456789abcdef";

class ProfileRoutesTest : public ::testing::Test {
 protected:
  toolstore::testutil::ToolTestStore db;
  std::shared_ptr<toolstore::SQLiteToolStore> store = std::make_shared<toolstore::SQLiteToolStore>(db.tools);
  std::vector<domain::Token> tokens;
  int notified = 0;
  std::unique_ptr<ToolProfileAPI> api;

  void SetUp() override {
    Deps d;
    d.Store = store;
    d.Audit = store;
    d.ListTokens = [this](const ctx::Context&) -> errs::Result<std::vector<domain::Token>> { return tokens; };
    d.ManagedProfiles = [] {
      domain::ToolProfile p;
      p.Managed = true;
      p.ID = std::string(managedID);
      p.Name = "Team";
      domain::ToolAccessRule rule;
      rule.ToolID = "*";
      rule.Policy = "ask";
      p.ToolAccess = std::vector<domain::ToolAccessRule>{rule};
      p.CreatedAt = p.UpdatedAt = timex::Time::from_unix(1700000000);
      return std::vector<domain::ToolProfile>{p};
    };
    d.NotifyToolListChanged = [this] { ++notified; };
    api = std::make_unique<ToolProfileAPI>(std::move(d));
  }

  struct Reply {
    int status;
    std::string body;
    json::value doc;
  };
  Reply call(void (ToolProfileAPI::*handler)(http::ResponseWriter&, http::Request&), std::string id = "",
             std::string body = "") {
    httpapi::auditActor admin;
    admin.Type = "token";
    admin.ID = "tok_admin";
    http::RecordingWriter w;
    http::RequestBuilder b("POST", "/v1/tool-profiles");
    b.context(httpapi::contextWithAuditActor(bg, admin));
    if (!id.empty()) b.path_value("id", id);
    if (!body.empty()) b.body(body);
    auto r = b.build();
    ((*api).*handler)(w, r);
    json::error_code ec;
    auto doc = json::parse(w.body(), ec);
    return {w.code(), w.body(), ec ? json::value() : doc};
  }
  std::string create(std::string body) {
    auto r = call(&ToolProfileAPI::createToolProfile, "", std::move(body));
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 ? std::string(r.doc.at("id").as_string()) : std::string();
  }
};

TEST_F(ProfileRoutesTest, CreateReadChangeAndDeleteALocalProfile) {
  auto created = call(&ToolProfileAPI::createToolProfile, "",
                      R"({"name":"  Research  ","toolAccess":[{"toolId":" fake.* ","policy":"allow"}]})");
  ASSERT_EQ(created.status, 201) << created.body;
  std::string id(created.doc.at("id").as_string());
  EXPECT_TRUE(validToolProfileID(id) && id.starts_with("tpf_")) << id;
  EXPECT_TRUE(created.body.starts_with(R"({"id":")")) << created.body;  // "managed" only on managed ones
  EXPECT_EQ(created.doc.at("name"), "Research");
  EXPECT_EQ(created.doc.at("toolAccess").at(0).at("toolId"), "fake.*");

  auto list = call(&ToolProfileAPI::listToolProfiles);
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.doc.at("data").as_array().size(), 2u);  // the local one, then the managed one
  EXPECT_EQ(list.doc.at("data").at(0).at("id"), json::value(id));
  EXPECT_EQ(list.doc.at("data").at(1).at("managed"), true);

  // An empty rule list clears the rules and tells the clients.
  auto changed = call(&ToolProfileAPI::updateToolProfile, id, R"({"toolAccess":[]})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.doc.at("toolAccess"), json::array());
  EXPECT_EQ(changed.doc.at("name"), "Research");
  EXPECT_EQ(changed.doc.at("createdAt"), created.doc.at("createdAt"));
  EXPECT_EQ(notified, 1);

  // In use by two keys: never deleted.
  tokens.resize(3);
  tokens[0].ToolProfileID = id;
  tokens[2].ToolProfileID = id;
  auto in_use = call(&ToolProfileAPI::deleteToolProfile, id);
  EXPECT_EQ(in_use.status, 409);
  EXPECT_EQ(in_use.doc.at("error").at("details"), (json::object{{"toolProfileId", id}, {"tokenCount", 2}}));
  tokens.clear();
  EXPECT_EQ(call(&ToolProfileAPI::deleteToolProfile, id).status, 204);
  EXPECT_EQ(call(&ToolProfileAPI::getToolProfile, id).status, 404);

  auto events = db.store.ListAuditEvents(bg, {});
  ASSERT_TRUE(events);
  std::vector<std::string> actions;
  for (const auto& e : *events) actions.push_back(e.Action + " " + e.ResourceID);
  std::sort(actions.begin(), actions.end());
  EXPECT_EQ(actions, (std::vector<std::string>{"tool_profile.created " + id, "tool_profile.deleted " + id,
                                               "tool_profile.updated " + id}));
}

TEST_F(ProfileRoutesTest, RefusalsNameTheirReason) {
  std::string id = create(R"({"name":"A","toolAccess":[]})");
  std::string long_name(129, 'n');
  struct Case {
    void (ToolProfileAPI::*handler)(http::ResponseWriter&, http::Request&);
    std::string id, body;
    int status;
    std::string code, message;
  } cases[] = {
      {&ToolProfileAPI::createToolProfile, "", R"({"name":"B","toolAccess":[],"extra":1})", 400, "INVALID_JSON",
       "Request body must be a valid tool profile."},
      {&ToolProfileAPI::createToolProfile, "", R"({"toolAccess":[]})", 400, "INVALID_REQUEST",
       "Tool profile name must be 1 to 128 characters."},
      {&ToolProfileAPI::createToolProfile, "", R"({"name":"   "})", 400, "INVALID_REQUEST",
       "Tool profile name must be 1 to 128 characters."},
      {&ToolProfileAPI::createToolProfile, "", R"({"name":")" + long_name + R"("})", 400, "INVALID_REQUEST",
       "Tool profile name must be 1 to 128 characters."},
      {&ToolProfileAPI::createToolProfile, "",
       R"({"name":"B","toolAccess":[{"toolId":"*","policy":"allow"},{"toolId":"*","policy":"block"}]})", 400,
       "INVALID_REQUEST",
       "Tool profile rules must contain valid, unique tool IDs, allow, ask, admin_approves, or block policies, valid "
       "input limits, and hourly limits from 0 to 100000."},
      {&ToolProfileAPI::updateToolProfile, id, "{}", 400, "INVALID_REQUEST",
       "Tool profile update must include name or tool access."},
      {&ToolProfileAPI::updateToolProfile, id, R"({"name":null,"toolAccess":null})", 400, "INVALID_REQUEST",
       "Tool profile update must include name or tool access."},
      {&ToolProfileAPI::updateToolProfile, id, R"({"name":"x"} {})", 400, "INVALID_JSON",
       "Request body must be a valid tool profile update."},
      {&ToolProfileAPI::updateToolProfile, std::string(managedID), R"({"name":"x"})", 403, "FORBIDDEN",
       "Edit this managed tool profile in the Velmor Console."},
      {&ToolProfileAPI::deleteToolProfile, std::string(managedID), "", 403, "FORBIDDEN",
       "Edit this managed tool profile in the Velmor Console."},
      {&ToolProfileAPI::getToolProfile, "tpf_NOT-AN-ID", "", 404, "TOOL_PROFILE_NOT_FOUND",
       "Tool profile was not found."},
      {&ToolProfileAPI::getToolProfile, "tpf_00000000000000000000000000000000", "", 404, "TOOL_PROFILE_NOT_FOUND",
       "Tool profile was not found."},
  };
  for (const auto& c : cases) {
    auto r = call(c.handler, c.id, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << r.body;
    EXPECT_NE(r.body.find(R"("code":")" + c.code + "\""), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(c.message), std::string::npos) << r.body;
  }
  EXPECT_EQ(call(&ToolProfileAPI::getToolProfile, "tpf_NOT-AN-ID").doc.at("error").at("details"),
            (json::object{{"toolProfileId", "tpf_NOT-AN-ID"}}));
  auto managed = call(&ToolProfileAPI::getToolProfile, std::string(managedID));
  EXPECT_EQ(managed.status, 200);
  EXPECT_TRUE(managed.body.starts_with(R"({"managed":true,"id":")")) << managed.body;
  EXPECT_EQ(notified, 0);
}

TEST_F(ProfileRoutesTest, SixtyFifthLocalProfileIsRefused) {
  for (int n = 1; n < 64; ++n) create(R"({"name":"p)" + std::to_string(n) + R"(","toolAccess":[]})");
  auto full = call(&ToolProfileAPI::createToolProfile, "", R"({"name":"last","toolAccess":[]})");
  EXPECT_EQ(full.status, 201);  // 64 local ones; the managed one does not count
  auto refused = call(&ToolProfileAPI::createToolProfile, "", R"({"name":"extra","toolAccess":[]})");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.doc.at("error").at("message"), "The tool profile limit has been reached.");
  EXPECT_EQ(refused.doc.at("error").at("details"), (json::object{{"limit", 64}}));
}

}  // namespace
}  // namespace halyx::toolprofileapi
