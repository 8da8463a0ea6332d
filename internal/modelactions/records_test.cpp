#include <gtest/gtest.h>

#include "internal/jsonx/jsonx.h"
#include "internal/modelactions/executor.h"

namespace halyx::modelactions {
namespace {

domain::Service service(std::string id, std::string kind, std::string base = "") {
  domain::Service s;
  s.ID = std::move(id);
  s.Name = s.ID;
  s.Kind = std::move(kind);
  s.BaseURL = std::move(base);
  s.Managed = true;
  return s;
}

TEST(RuntimeRecords, GatewayBaseURLAddsV1OnlyWhereMissing) {
  struct Case {
    std::string id, base, want;
  };
  const Case cases[] = {
      {"ollama", "http://127.0.0.1:11434", "http://127.0.0.1:11434/v1"},
      {"x", " http://127.0.0.1:8080/api/ ", "http://127.0.0.1:8080/api/v1"},
      {"x", "http://127.0.0.1:8080/v1/", "http://127.0.0.1:8080/v1/"},
      {"x", "http://127.0.0.1:8080/api?q=1#f", "http://127.0.0.1:8080/api/v1"},
      {"x", "127.0.0.1:8080", "127.0.0.1:8080"},
      // Without a base URL: the catalogue's loopback port of the id, else nothing.
      {"llamacpp", "", "http://127.0.0.1:39454/v1"},
      {"cluster", "", "http://127.0.0.1:39491/v1"},
      {"custom", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(gatewayBaseURL(service(c.id, "ollama", c.base)), c.want) << c.base;
}

TEST(RuntimeRecords, PathsNamesAndLocalPaths) {
  EXPECT_EQ(stripGatewayPath("/v1/"), "");
  EXPECT_EQ(stripGatewayPath("/api/v1"), "/api");
  EXPECT_EQ(stripGatewayPath("/api/"), "/api");
  EXPECT_EQ(stripGatewayPath("/"), "");
  EXPECT_EQ(modelDisplayName("org/name"), "name");
  EXPECT_EQ(modelDisplayName("name/"), "name/");
  EXPECT_EQ(modelDisplayName("  plain  "), "plain");
  EXPECT_FALSE(looksLikeLocalPath(" /abs"));
  EXPECT_TRUE(looksLikeLocalPath("/abs"));
  EXPECT_TRUE(looksLikeLocalPath("~/m.gguf"));
  EXPECT_TRUE(looksLikeLocalPath("C:\\models\\m.gguf"));
  ActionOptions o;
  o.Model = "qwen3";
  EXPECT_EQ(modelIDForService(service("ollama", "ollama"), o), "ollama/qwen3");
  o.ModelID = "mine/qwen";
  EXPECT_EQ(modelIDForService(service("ollama", "ollama"), o), "mine/qwen");
}

TEST(RuntimeRecords, LocalProvidersAndTheManagedTests) {
  domain::Service proxy = service("cliproxy", "cliproxy");
  domain::Provider p = localProviderForService(proxy);
  EXPECT_EQ(jsonx::encode(p),
            R"({"id":"cliproxy","name":"cliproxy","kind":"cliproxy","scope":"local",)"
            R"("baseUrl":"http://127.0.0.1:39490/v1","enabled":true,"autoProxyModels":true,)"
            R"("credentialConfigured":true,"credentialRef":"credential://service:cliproxy/api-key",)"
            R"("metadata":{"managedBy":"quav-halyx","serviceId":"cliproxy"}})");
  EXPECT_TRUE(IsManagedRuntimeProvider(p, proxy));
  domain::Service unmanaged = proxy;
  unmanaged.Managed = false;
  EXPECT_FALSE(IsManagedRuntimeProvider(p, unmanaged));
  domain::Provider moved = p;
  moved.BaseURL = "http://127.0.0.1:1/v1";
  EXPECT_FALSE(IsManagedRuntimeProvider(moved, proxy));

  domain::Model m;
  m.ID = "cliproxy/x";
  m.ProviderID = "cliproxy";
  m.IsLocal = true;
  m.Metadata = {{"managedBy", "quav-halyx"}, {"serviceId", "cliproxy"}, {"modelRuntimeKind", "cliproxy"}};
  EXPECT_TRUE(IsManagedRuntimeDestination(p, m, proxy));
  m.Metadata["managedBy"] = 1;  // not text: never the mark
  EXPECT_FALSE(isManagedModelForService(m, proxy));

  // A synced cloud model belongs to its provider's sync while the locality matches.
  domain::Provider cloud;
  cloud.ID = "work";
  cloud.Kind = "openai";
  domain::Model synced;
  synced.ProviderID = "work";
  synced.Metadata = {{"managedBy", "quav-halyx"}, {"providerId", "work"}, {"providerSync", true}};
  EXPECT_TRUE(isManagedModelForProvider(synced, cloud));
  cloud.LocalityOverride = "local";
  EXPECT_FALSE(isManagedModelForProvider(synced, cloud));
}

TEST(RuntimeRecords, MergesOfListsAndMetadata) {
  auto model = [](std::string id, std::string name) {
    domain::Model m;
    m.ID = std::move(id);
    m.Name = std::move(name);
    return m;
  };
  std::vector<domain::Model> second = {model("b", "1"), model("a", "2"), model("b", "3")};
  auto only = mergeModelListsByID({}, second);
  ASSERT_EQ(only.size(), 3u);
  EXPECT_EQ(only[2].Name, "3");
  auto merged = mergeModelListsByID({model("c", "first"), model("b", "first")}, second);
  std::vector<std::string> got;
  for (const auto& m : merged) got.push_back(m.ID + "=" + m.Name);
  EXPECT_EQ(got, (std::vector<std::string>{"a=2", "b=first", "c=first"}));

  EXPECT_TRUE(applyMetadata({}, {}).empty());
  boost::json::object base{{"keep", 1}, {"drop", 2}, {"over", 3}};
  auto out = applyMetadata(base, {{"drop", nullptr}, {"over", "x"}, {"new", true}});
  EXPECT_EQ(jsonx::encode(out), R"({"keep":1,"new":true,"over":"x"})");
  EXPECT_EQ(base.size(), 3u);
}

}  // namespace
}  // namespace halyx::modelactions
