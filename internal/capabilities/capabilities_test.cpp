#include "internal/capabilities/capabilities.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "internal/providers/kinds.h"
#include "internal/runtimecatalog/runtimecatalog.h"
#include "internal/runtimes/seams.h"

namespace halyx::capabilities {
namespace {

namespace json = boost::json;

json::object document(const std::vector<Option>& options = {}) {
  return json::parse(jsonx::encode(Build(options))).as_object();
}

std::string listText(const json::value& v) { return json::serialize(v); }

TEST(CapabilitiesTest, DocumentKeysInOrderWithoutImageModelsOnThisHost) {
  auto doc = document();
  std::vector<std::string> keys;
  for (const auto& kv : doc) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"object", "endpointFamilies", "providerKinds", "providerActions",
                                            "serviceActions", "modelActions", "modelRegistrySources", "scopes",
                                            "presetScopes", "presetParams", "surfaces"}));
  EXPECT_EQ(doc.at("object"), "quav.halyx.capabilities");
  EXPECT_EQ(doc.at("endpointFamilies").as_array().size(), 9u);
  EXPECT_EQ(listText(doc.at("serviceActions")),
            R"(["install","start","stop","restart","update","rollback","uninstall","disable","enable"])");
  EXPECT_EQ(listText(doc.at("modelActions")), R"(["pull","import","delete","load","unload","sync"])");
  EXPECT_EQ(listText(doc.at("modelRegistrySources")), R"(["huggingface","ollama"])");
  const auto& families = doc.at("endpointFamilies").as_array();
  EXPECT_EQ(families[2].at("routes").as_array().size(), 7u);
  EXPECT_EQ(listText(families[8]),
            R"({"id":"evaluation.systemone","route":"/v1/systemone","streaming":false,"routes":[)"
            R"({"id":"evaluate","method":"POST","path":"/v1/systemone","streaming":false},)"
            R"({"id":"decide","method":"POST","path":"/v1/decisions","streaming":false}]})");
}

TEST(CapabilitiesTest, ProviderKindTable) {
  struct Row {
    const char* kind;
    const char* json;
  };
  // Families come from the adapters' table; the rest of each row is fixed here.
  const Row rows[] = {
      {"openai", R"({"local":false,"credentialRequired":true,"credentialPolicy":"required","modelActions":["sync"],"serviceActions":[]})"},
      {"anthropic", R"({"local":false,"credentialRequired":true,"credentialPolicy":"required","modelActions":["sync"],"serviceActions":[]})"},
      {"openrouter", R"({"local":false,"credentialRequired":true,"credentialPolicy":"required","modelActions":["sync"],"serviceActions":[]})"},
      {"bedrock", R"({"local":false,"credentialRequired":true,"credentialPolicy":"required","modelActions":["sync"],"serviceActions":[]})"},
      {"azure", R"({"local":false,"credentialRequired":true,"credentialPolicy":"required","modelActions":["sync"],"serviceActions":[]})"},
      {"typesafe", R"({"local":false,"credentialRequired":true,"credentialPolicy":"required","modelActions":["sync"],"serviceActions":[]})"},
      {"openai-compatible-local", R"({"local":true,"credentialRequired":false,"credentialPolicy":"optional","modelActions":["sync"],"serviceActions":[]})"},
      {"ollama", R"({"local":true,"credentialRequired":false,"credentialPolicy":"optional","modelActions":["pull","delete","load","unload","sync"],"serviceActions":"all"})"},
      {"images", R"({"local":true,"credentialRequired":false,"credentialPolicy":"forbidden","modelActions":["pull","delete","sync"],"serviceActions":"all","platforms":["darwin"]})"},
      {"llamacpp", R"({"local":true,"credentialRequired":false,"credentialPolicy":"optional","modelActions":["pull","import","delete","load","unload","sync"],"serviceActions":"all"})"},
      {"mlx", R"({"local":true,"credentialRequired":false,"credentialPolicy":"optional","modelActions":["pull","delete","load","unload","sync"],"serviceActions":"all","platforms":["darwin"]})"},
      {"cliproxy", R"({"local":true,"credentialRequired":false,"credentialPolicy":"forbidden","modelActions":["sync"],"serviceActions":"all","accountProviders":["claude","codex","antigravity"]})"},
      {"foundationmodels", R"({"local":true,"credentialRequired":false,"credentialPolicy":"optional","modelActions":["sync"],"serviceActions":"all","platforms":["darwin"]})"},
      {"halyx", R"({"local":false,"credentialRequired":true,"credentialPolicy":"required","modelActions":[],"serviceActions":[]})"},
      {"cluster", R"({"local":true,"credentialRequired":false,"credentialPolicy":"forbidden","modelActions":["sync"],"serviceActions":[],"platforms":["darwin"]})"},
  };
  const json::array all = {"install", "start", "stop", "restart", "update", "rollback", "uninstall", "disable", "enable"};
  const auto kinds = document().at("providerKinds").as_array();
  ASSERT_EQ(kinds.size(), std::size(rows));
  for (size_t i = 0; i < kinds.size(); ++i) {
    SCOPED_TRACE(rows[i].kind);
    auto got = kinds[i].as_object();
    EXPECT_EQ(got.at("kind"), rows[i].kind);
    EXPECT_EQ(got.at("endpointFamilies").as_array().size(), providers::EndpointFamiliesForKind(rows[i].kind).size());
    auto want = json::parse(rows[i].json).as_object();
    if (want.at("serviceActions") == "all") want["serviceActions"] = all;
    got.erase("kind");
    got.erase("endpointFamilies");
    EXPECT_EQ(got, want);
  }
}

TEST(CapabilitiesTest, PresetParamsAndSurfaces) {
  auto doc = document();
  const auto& p = doc.at("presetParams").as_object();
  EXPECT_EQ(listText(p.at("providerOptionBuckets")),
            R"(["*","openai","anthropic","openrouter","bedrock","azure","typesafe","openai-compatible-local",)"
            R"("ollama","images","llamacpp","mlx","cliproxy","cluster","foundationmodels"])");
  EXPECT_EQ(listText(p.at("thinkingProviderKinds")),
            R"(["openai","anthropic","openrouter","bedrock","azure","openai-compatible-local","ollama","llamacpp","mlx","cliproxy"])");
  EXPECT_EQ(listText(p.at("thinkingEffortProviderKinds")),
            R"(["openai","anthropic","openrouter","bedrock","azure","openai-compatible-local","ollama","cliproxy"])");
  EXPECT_EQ(listText(p.at("promptCacheProviderKinds")), R"(["anthropic","openrouter"])");
  EXPECT_EQ(listText(doc.at("surfaces").at("cluster")), R"({"available":true,"reason":"available"})");
  EXPECT_EQ(listText(doc.at("surfaces").at("centralAnalytics")),
            R"({"available":true,"reason":"available","role":"unconfigured"})");
  EXPECT_EQ(document({WithCentralAnalyticsRole("satellite"), WithCentralAnalyticsRole("collector")})
                .at("surfaces")
                .at("centralAnalytics")
                .at("role"),
            "collector");
  EXPECT_TRUE(doc.at("surfaces").at("runtimeInstallVersions").as_bool());
}

TEST(CapabilitiesTest, ImageBundlesOnlyWhereTheImageServiceRuns) {
  auto saved_host = runtimes::imagePipeline().SupportsHost;
  auto saved_bundles = imageBundles;
  imageBundles = [] {
    return std::vector<ImageBundle>{
        {"images/other", "Other", "https://l/1", "", true, 0, {10, 20}},
        {std::string(DefaultImageBundleID), "Klein", "https://l/2", "apache-2.0", false, 2, {5}},
    };
  };
  EXPECT_FALSE(document().contains("imageModels"));  // this build's host rule refuses Linux
  runtimes::imagePipeline().SupportsHost = [](std::string_view, std::string_view, std::string_view) { return true; };
  auto saved_os = runtimecatalog::runtimeHostGOOS;
  auto saved_arch = runtimecatalog::runtimeHostGOARCH;
  runtimecatalog::runtimeHostGOOS = "darwin";
  runtimecatalog::runtimeHostGOARCH = "arm64";
  auto doc = document();
  runtimecatalog::runtimeHostGOOS = saved_os;
  runtimecatalog::runtimeHostGOARCH = saved_arch;
  runtimes::imagePipeline().SupportsHost = saved_host;
  imageBundles = saved_bundles;
  ASSERT_TRUE(doc.contains("imageModels"));
  EXPECT_EQ(listText(doc.at("imageModels")),
            R"([{"id":"images/other","serviceId":"images","name":"Other","downloadBytes":30,"licenseUrl":"https://l/1","researchOnly":true},)"
            R"({"id":"images/flux-3-image-klein-q4","serviceId":"images","name":"Klein","downloadBytes":5,"licenseUrl":"https://l/2","researchOnly":false,"license":"apache-2.0","edit":true,"default":true}])");
}

TEST(CapabilitiesTest, ModelActionsForProviderKindReturnsCopies) {
  EXPECT_TRUE(ModelActionsForProviderKind("nope").empty());
  EXPECT_TRUE(ModelActionsForProviderKind("halyx").empty());
  auto first = ModelActionsForProviderKind("llamacpp");
  first.clear();
  EXPECT_EQ(ModelActionsForProviderKind("llamacpp"),
            (std::vector<std::string>{"pull", "import", "delete", "load", "unload", "sync"}));
  auto doc = Build();
  doc.ProviderKinds.clear();
  EXPECT_EQ(Build().ProviderKinds.size(), 15u);
}

}  // namespace
}  // namespace halyx::capabilities
