#include "internal/smartroute/identity.h"

#include <gtest/gtest.h>

namespace halyx::smartroute {
namespace {

domain::Model model(std::string id, std::string provider, boost::json::object metadata = {}) {
  domain::Model m;
  m.ID = std::move(id);
  m.ProviderID = std::move(provider);
  m.Metadata = std::move(metadata);
  return m;
}

TEST(RouterModel, RecordsByIdOrByWhatTheirRuntimeCallsThem) {
  EXPECT_TRUE(IsRouterModel(model(" llamacpp/smart-route-arch-router-q4_k_m.gguf ", "")));
  EXPECT_TRUE(IsRouterModel(model("llamacpp/anything", "llamacpp", {{"fileName", "ARCH-ROUTER-1.5B-Q4_K_M.gguf"}})));
  EXPECT_TRUE(IsRouterModel(model("mlx/mlx-community--Arch-Router-1.5B-mlx-8Bit", "mlx")));
  EXPECT_TRUE(IsRouterModel(model("ollama/x", "ollama", {{"upstreamModelId", "hf.co/katanemo/Arch-Router-1.5B.gguf:Q4_K_M"}})));
  // The service id in the metadata wins over the provider id.
  EXPECT_TRUE(IsRouterModel(model("custom/x", "custom", {{"serviceId", "llamacpp"}, {"runtimeName", "Arch-Router-1.5B-Q4_K_M.gguf"}})));
  EXPECT_FALSE(IsRouterModel(model("ollama/x", "ollama", {{"fileName", "Arch-Router-1.5B-Q4_K_M.gguf"}})));
  EXPECT_FALSE(IsRouterModel(model("llamacpp/other.gguf", "llamacpp", {{"fileName", 5}})));
  EXPECT_FALSE(IsRouterModelID("LLAMACPP/smart-route-arch-router-q4_k_m.gguf"));
}

TEST(RouterModel, RuntimeModelNames) {
  EXPECT_TRUE(IsRouterRuntimeModel("llamacpp", R"(C:\models\Arch-Router-1.5B-Q4_K_M.gguf)"));
  EXPECT_FALSE(IsRouterRuntimeModel("ollama", R"(C:\models\Arch-Router-1.5B-Q4_K_M.gguf)"));
  EXPECT_TRUE(IsRouterRuntimeModel(" mlx ", "MLX-COMMUNITY/arch-router-1.5b-mlx-8bit"));
  EXPECT_TRUE(IsRouterRuntimeModel("llamacpp", "/models/Arch-Router-1.5B-Q4_K_M.gguf///"));
  EXPECT_FALSE(IsRouterRuntimeModel("llamacpp", ""));
  EXPECT_FALSE(IsRouterRuntimeModel("llamacpp", "///"));
}

TEST(RouterModel, BackendsInOrderOfPreference) {
  const auto& specs = BackendSpecs();
  ASSERT_EQ(specs.size(), 3u);
  for (size_t i = 0; i < specs.size(); ++i) {
    EXPECT_EQ(specs[i].ID, BackendPreference()[i]);
    EXPECT_TRUE(IsRouterModelID(specs[i].ModelID));
    EXPECT_TRUE(IsRouterRuntimeModel(specs[i].ServiceID, specs[i].Model));
  }
}

}  // namespace
}  // namespace halyx::smartroute
