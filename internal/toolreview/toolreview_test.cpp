#include "internal/toolreview/toolreview.h"

#include <gtest/gtest.h>

#include "internal/toolstore/fixture_test.h"

namespace halyx::toolreview {
namespace {

using toolstore::testutil::bg;

domain::GatewayTool tool(std::string integration, std::string name, std::string description,
                         std::string schema = R"({"type":"object"})") {
  domain::GatewayTool t;
  t.ID = integration + "." + name;
  t.IntegrationID = std::move(integration);
  t.Name = std::move(name);
  t.Description = std::move(description);
  t.InputSchema = std::move(schema);
  return t;
}

TEST(Fingerprint, CanonicalDocument) {
  struct Case {
    std::string description, schema, want;
  } cases[] = {
      {"d", "", R"({"title":"","description":"d","inputSchema":null,"outputSchema":null,"annotations":null})"},
      // Keys sorted at every depth, the last of repeated keys kept, arrays in order.
      {"", R"({"z":1,"a":{"y":[3,1],"b":true},"z":2})",
       R"({"title":"","description":"","inputSchema":{"a":{"b":true,"y":[3,1]},"z":2},"outputSchema":null,"annotations":null})"},
      // Numbers as the shortest doubles, exponents only outside 1e-6..1e21.
      {"", R"({"n":[1.0,1.50,1e21,1e20,0.000001,0.0000001,-0.0,12345678901234567890,2.5E-3]})",
       R"({"title":"","description":"","inputSchema":{"n":[1,1.5,1e+21,100000000000000000000,0.000001,1e-7,-0,12345678901234567000,0.0025]},"outputSchema":null,"annotations":null})"},
      // HTML characters and the line separators escaped.
      {"<a & b>\u2028", R"({"s":"<x>"})",
       R"({"title":"","description":"\u003ca \u0026 b\u003e\u2028","inputSchema":{"s":"\u003cx\u003e"},"outputSchema":null,"annotations":null})"},
  };
  for (const auto& c : cases) {
    auto doc = fingerprintDocument(tool("i", "t", c.description, c.schema));
    ASSERT_TRUE(doc.has_value()) << c.schema;
    EXPECT_EQ(*doc, c.want) << c.schema;
  }
  EXPECT_FALSE(fingerprintDocument(tool("i", "t", "", R"({"n":1e999})")).has_value());
  EXPECT_EQ(toolFingerprint(tool("i", "t", "", "{")), "");
}

TEST(Fingerprint, IgnoresIdentityAndSessionUUIDs) {
  auto a = toolFingerprint(tool("one", "a", "session 123e4567-e89b-12d3-a456-426614174000 ready"));
  auto b = toolFingerprint(tool("two", "b", "session 0F0E0D0C-0B0A-0908-0706-050403020100 ready"));
  ASSERT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, toolFingerprint(tool("one", "a", "session ready")));
}

TEST(Review, BaselinesSettledIntegrationsOnce) {
  toolstore::testutil::ToolTestStore db;
  for (std::string id : {"alpha", "beta"}) {
    domain::ToolIntegration i;
    i.ID = id;
    i.Name = id;
    i.Transport = "stdio";
    i.Command = "x";
    i.Enabled = true;
    i.CreatedAt = i.UpdatedAt = timex::Time::from_unix(1700000000);
    auto put = db.tools.PutToolIntegration(bg, i);
    ASSERT_TRUE(put.has_value()) << put.error().message();
  }
  auto t0 = timex::Time::from_unix(1700000000);
  std::vector<domain::GatewayTool> tools = {tool("alpha", "a", "one"), tool("beta", "b", "two")};
  // Only the settled integration is baselined; the other's tool stays new.
  auto first = reviewTools(bg, db.tools, "", tools, {"alpha"}, t0);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->at("alpha.a").state, ReviewAccepted);
  EXPECT_EQ(first->at("beta.b").state, ReviewNew);
  // A later change is not trusted: the baseline exists.
  tools[0].Description = "changed";
  tools.push_back(tool("alpha", "c", "added later"));
  auto second = reviewTools(bg, db.tools, "alpha", {tools[0], tools[2]}, {"alpha"}, t0);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->at("alpha.a").state, ReviewChanged);
  EXPECT_EQ(second->at("alpha.c").state, ReviewNew);
  // Going back to the accepted version is accepted again without a review.
  tools[0].Description = "one";
  EXPECT_EQ(reviewTools(bg, db.tools, "alpha", {tools[0]}, {}, t0)->at("alpha.a").state, ReviewAccepted);

  // Of 17 accepted versions the first drops out.
  for (int v = 0; v < 17; ++v) {
    auto t = tool("alpha", "a", "v" + std::to_string(v));
    ASSERT_TRUE(db.tools.PutAcceptedTools(bg, {{.IntegrationID = "alpha", .ToolID = t.ID,
                                                .Fingerprint = toolFingerprint(t), .AcceptedAt = t0 + std::chrono::seconds(v + 1)}})
                    .has_value());
  }
  EXPECT_EQ(reviewTools(bg, db.tools, "alpha", {tool("alpha", "a", "v0")}, {}, t0)->at("alpha.a").state, ReviewChanged);
  EXPECT_EQ(reviewTools(bg, db.tools, "alpha", {tool("alpha", "a", "v1")}, {}, t0)->at("alpha.a").state, ReviewAccepted);
}

}  // namespace
}  // namespace halyx::toolreview
