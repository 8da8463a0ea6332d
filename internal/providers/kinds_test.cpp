#include "internal/providers/kinds.h"

#include <gtest/gtest.h>

#include "internal/jsonx/jsonx.h"

namespace halyx::providers {
namespace {

using Families = std::vector<domain::EndpointFamily>;

domain::Provider provider(std::string kind, std::string base_url = "", std::string override_locality = "") {
  domain::Provider p;
  p.ID = "p1";
  p.Kind = std::move(kind);
  p.BaseURL = std::move(base_url);
  p.LocalityOverride = std::move(override_locality);
  return p;
}

domain::Model model(std::string id, Families families = {}, std::string metadata_json = "{}") {
  domain::Model m;
  m.ID = std::move(id);
  m.ProviderID = "p1";
  m.EndpointFamilies = std::move(families);
  m.Metadata = jsonx::parse(metadata_json)->as_object();
  return m;
}

TEST(Kinds, Groups) {
  EXPECT_EQ(CloudProviderKinds(), (std::vector<std::string>{"openai", "anthropic", "openrouter", "bedrock", "azure", "typesafe"}));
  EXPECT_EQ(LocalProviderKinds(), (std::vector<std::string>{"openai-compatible-local", "ollama", "images", "llamacpp", "mlx",
                                                            "cliproxy", "cluster", "foundationmodels"}));
  EXPECT_EQ(NetworkProviderKinds(), (std::vector<std::string>{"halyx"}));
  for (auto kind : domain::ProviderKinds) EXPECT_TRUE(IsPublicProviderKind(kind)) << kind;
  EXPECT_FALSE(IsPublicProviderKind("other"));
  EXPECT_FALSE(IsLocalProviderKind("halyx"));
  EXPECT_TRUE(RequiresCredential("halyx"));
  EXPECT_EQ(CredentialPolicy("ollama"), "optional");
  EXPECT_EQ(CredentialPolicy("other"), "forbidden");
  EXPECT_EQ(ProviderLocality(provider("halyx")), "local");
  EXPECT_EQ(ProviderLocality(provider("other")), "unknown");
  EXPECT_EQ(ProviderLocality(provider("openai", "", "local")), "local");
  EXPECT_EQ(EndpointFamiliesForKind("azure"),
            (Families{"openai.chat_completions", "openai.responses", "openai.embeddings", "openai.images",
                      "openai.audio_speech", "openai.audio_transcriptions"}));
  EXPECT_TRUE(EndpointFamiliesForKind("nope").empty());
  EXPECT_TRUE(KindServesEndpoint("ollama", "evaluation.systemone"));
  EXPECT_FALSE(KindServesEndpoint("openai", "evaluation.systemone"));
  EXPECT_TRUE(KindServesEndpoint("typesafe", "evaluation.systemone"));
}

TEST(Kinds, CompatibleLocalLocality) {
  struct Case {
    std::string base_url, override_locality, want;
  } cases[] = {
      {"http://LOCALHOST.:8000/v1", "", "local"}, {"http://gpu-box:8000", "", "local"},
      {"http://studio.local", "", "local"},     {"http://192.168.1.20:8000", "", "local"},
      {"http://10.0.0.5", "", "local"},         {"http://[::1]:8000", "", "local"},
      {"http://0.0.0.0", "", "local"},          {"http://[fe80::1]", "", "local"},
      {"http://api.example.com", "", "unknown"}, {"http://203.0.113.7", "", "unknown"},
      {"gpu-box:8000", "", "unknown"},          {"", "", "unknown"},
      {"http://localhost", "cloud", "cloud"},    {"http://api.example.com", "Local", "unknown"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ProviderLocality(provider("openai-compatible-local", c.base_url, c.override_locality)), c.want)
        << c.base_url;
}

TEST(Kinds, FamiliesForModel) {
  struct Case {
    std::string kind, id;
    Families want;
  } cases[] = {
      {"bedrock", "us.anthropic.claude-sonnet-4", {"openai.chat_completions", "anthropic.messages"}},
      {"bedrock", "openai.gpt-oss-120b-1:0", {"openai.chat_completions", "openai.responses"}},
      {"bedrock", "meta.llama3-70b", {"openai.chat_completions"}},
      {"openai", "openai/gpt-image-1", {"openai.images"}},
      {"anthropic", "openai/gpt-image-1", {}},
      {"openrouter", "text-embedding-3-small", {"openai.embeddings"}},
      {"mlx", "bge-rerank-base", {"rerank.documents"}},
      {"llamacpp", "qwen3", {"openai.chat_completions", "openai.responses", "anthropic.messages"}},
      {"cluster", "qwen3", {"openai.chat_completions"}},
  };
  for (const auto& c : cases) EXPECT_EQ(EndpointFamiliesForModel(c.kind, c.id), c.want) << c.kind << " " << c.id;
}

TEST(Kinds, FamiliesForProviderModel) {
  Families all_openai = EndpointFamiliesForKind("openai");
  struct Case {
    std::string name;
    domain::Provider p;
    domain::Model m;
    Families want;
  } cases[] = {
      {"modalities under openai", provider("openai"),
       model("p1/x", all_openai, R"({"outputModalities":["Text","image","text"]})"),
       {"openai.chat_completions", "openai.responses", "openai.images"}},
      {"modalities under anthropic", provider("anthropic"),
       model("p1/x", {}, R"({"outputModalities":["Text","image","text"]})"),
       {"openai.chat_completions", "anthropic.messages"}},
      {"audio only", provider("openai"), model("p1/x", all_openai, R"({"outputModalities":["audio"]})"), {}},
      {"decision model", provider("ollama"), model("p1/x", {"evaluation.systemone", "openai.chat_completions"}),
       {"evaluation.systemone"}},
      {"draft model", provider("llamacpp"), model("p1/x", {"openai.chat_completions"}, R"({"speculativeDraft":true})"),
       {}},
      {"typesafe", provider("typesafe"), model("p1/x", {"openai.chat_completions"}), {"evaluation.systemone"}},
      {"ollama never lists images", provider("ollama"), model("p1/x", {"openai.chat_completions", "openai.images"}),
       {"openai.chat_completions"}},
      {"mlx embedding id", provider("mlx"), model("p1/nomic-embed-text", {"openai.chat_completions"}),
       {"openai.embeddings"}},
      {"synced openai chat model", provider("openai"),
       model("p1/gpt-x", {"openai.chat_completions", "openai.images"}, R"({"providerSync":true})"),
       {"openai.chat_completions"}},
      {"llamacpp stored rerank", provider("llamacpp"), model("p1/x", {"rerank.documents"}), {"rerank.documents"}},
      {"upstream id wins", provider("openai"),
       model("p1/x", all_openai, R"({"upstreamModelId":"dall-e-3"})"), {"openai.images"}},
  };
  for (const auto& c : cases) EXPECT_EQ(EndpointFamiliesForProviderModel(c.p, c.m), c.want) << c.name;
}

}  // namespace
}  // namespace halyx::providers
