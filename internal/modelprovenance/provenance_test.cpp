#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "internal/base64/base64.h"
#include "internal/modelprovenance/provenance.h"

namespace halyx::modelprovenance {
namespace {

boost::json::object md(std::string_view text) { return jsonx::parse(text)->as_object(); }

bool verify(const SignedExport& e) {
  auto pub = base64::decode(e.Signature.PublicKey, base64::Form::RawURL);
  auto payload = base64::decode(e.Payload, base64::Form::RawURL);
  auto sig = base64::decode(e.Signature.Value, base64::Form::RawURL);
  if (!pub || !payload || !sig || *payload != canonical(e.Manifest)) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(pub->data()), pub->size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = key && ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                             reinterpret_cast<const unsigned char*>(payload->data()), payload->size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

Input sample() {
  Input in;
  in.CreatedAt = *timex::parse_rfc3339("2026-04-01T10:00:00.500Z");
  domain::Model local{.ID = "llamacpp/qwen<3>", .ProviderID = "llamacpp", .IsLocal = true};
  local.Metadata = md(R"({"sourceRepository":"org/qwen","sourceCommit":"0123456789abcdef0123456789abcdef01234567",
    "sourceFile":"/home/me/qwen.gguf","artifactDigest":"SHA256:ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789",
    "license":"apache-2.0","licenseVerified":true,
    "sourceFiles":[{"path":"b.gguf","digest":"git-sha1:0123456789abcdef0123456789abcdef01234567"},
                   {"path":"/abs/a.gguf","digest":"sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},
                   {"path":"a.gguf","digest":"sha256:0123"}]})");
  domain::Model other{.ID = "cloud/other", .ProviderID = "cloud"};
  other.Metadata = md(R"({"sourceRevision":"0123456789abcdef0123456789abcdef01234567","sourceRepository":"../x"})");
  in.Models = {local, other};
  in.Recommendations = {{.ModelID = "llamacpp/qwen<3>", .ProviderID = "llamacpp", .Repository = "ignored",
                         .RecommendedAt = *timex::parse_rfc3339("2026-03-01T00:00:00Z")},
                        {.ModelID = "ollama/phi", .ProviderID = "ollama", .Repository = "library/phi"}};
  domain::Preset preset;
  preset.ModelID = "llamacpp/qwen<3>";
  in.Presets = {preset};
  domain::Service svc{.ID = "llamacpp"};
  svc.Metadata = md(R"({"runtimeInstall":{"strategy":"managed","executable":"llama-server","runtimeVersion":"b2"}})");
  in.Services = {svc};
  in.ManagedRuntimeVersions = {{.RuntimeID = "llamacpp", .RuntimeVersion = "b1"},
                               {.RuntimeID = "llamacpp", .RuntimeVersion = "b2"}};
  in.RuntimeInventoryLoaded = true;
  return in;
}

TEST(Provenance, BuildsRecordsWithEvidence) {
  Manifest m = Build(sample());
  ASSERT_EQ(m.Records.size(), 2u);  // "cloud/other" has no role
  EXPECT_EQ(m.CreatedAt, "2026-04-01T10:00:00.5Z");
  const Record& phi = m.Records[1];
  EXPECT_EQ(phi.ModelID, "ollama/phi");
  EXPECT_EQ(phi.Roles, std::vector<std::string>{"recommended"});
  EXPECT_EQ(phi.Runtime.ServiceID, "ollama");
  EXPECT_EQ(phi.Runtime.RollbackState, "not_applicable");
  EXPECT_EQ(phi.Source.Repository, "library/phi");

  const Record& q = m.Records[0];
  EXPECT_EQ(q.Roles, (std::vector<std::string>{"installed", "recommended", "routed"}));
  EXPECT_EQ(q.Source.Repository, "org/qwen");  // the model's own value wins over the recommendation's
  EXPECT_EQ(q.Source.File, "");                // a local path is never published
  EXPECT_EQ(q.Source.State, "verified");
  EXPECT_EQ(q.Artifact.State, "verified");
  ASSERT_EQ(q.Artifact.Files.size(), 1u);
  EXPECT_EQ(q.Artifact.Files[0].Path, "b.gguf");
  EXPECT_EQ(q.License.State, "verified");
  EXPECT_EQ(q.Runtime.Version, "b2");
  EXPECT_EQ(q.Runtime.RollbackTarget, "b1");
  EXPECT_EQ(q.Runtime.RollbackState, "verified");
  EXPECT_EQ(q.RecommendedAt, "2026-03-01T00:00:00Z");
  EXPECT_EQ(q.RecordDigest, digest(q));
  EXPECT_EQ(m.ManifestDigest, digest(m));
  std::string json = canonical(m);
  EXPECT_NE(json.find(R"("modelId":"llamacpp/qwen\u003c3\u003e")"), std::string::npos);

  // A revision of 40 hex digits proves nothing unless it is the commit.
  Input rev;
  domain::Model r{.ID = "m", .IsLocal = true};
  r.Metadata = md(R"({"sourceRevision":"0123456789abcdef0123456789abcdef01234567"})");
  rev.Models = {r};
  EXPECT_EQ(Build(rev).Records[0].Source.State, "unverified");

  Manifest empty = Build(Input{});
  EXPECT_NE(canonical(empty).find(R"("records":[])"), std::string::npos);
}

TEST(Provenance, PublicReferences) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{" org/name ", "org/name"}, {"/abs/path", ""},   {"C:\\models", ""}, {"c:/models", ""},
               {"~/x", ""},                {"FILE:///x", ""},   {"a/../b", ""},     {"a\\..\\b", ""},
               {"a/..b", "a/..b"}};
  for (const auto& c : cases) EXPECT_EQ(publicReference(c.in), c.out) << c.in;
}

TEST(Provenance, SignsWithAKeyKeptInTheVault) {
  auto vault = credentials::NewMemoryVault();
  auto c = ctx::background();
  Manifest m = Build(sample());
  auto first = Sign(c, vault.get(), m);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(verify(*first));
  EXPECT_EQ(first->Signature.PublicKey.size(), 43u);
  EXPECT_EQ(first->Signature.Value.size(), 86u);
  EXPECT_TRUE(first->Signature.KeyID.starts_with("halyx-model-provenance-"));
  EXPECT_EQ(first->Signature.KeyID.size(), 23u + 16u);

  auto second = Sign(c, vault.get(), Build(Input{}));
  ASSERT_TRUE(second);
  EXPECT_TRUE(verify(*second));
  EXPECT_EQ(second->Signature.KeyID, first->Signature.KeyID);

  ASSERT_TRUE(vault->Delete(c, std::string(SigningKeyRef)));
  auto third = Sign(c, vault.get(), m);
  ASSERT_TRUE(third);
  EXPECT_NE(third->Signature.KeyID, first->Signature.KeyID);

  // A stored key that is not a seed and its public key is refused, and no
  // key replaces it.
  for (std::string bad : {base64::encode(std::string(32, 'x'), base64::Form::RawURL),
                          base64::encode(std::string(64, 'x'), base64::Form::RawURL)}) {
    ASSERT_TRUE(vault->Store(c, std::string(SigningKeyRef), *credentials::NewSecret(bad)));
    auto refused = Sign(c, vault.get(), m);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "stored model provenance signing key is invalid");
    EXPECT_EQ(vault->Resolve(c, std::string(SigningKeyRef))->Value(), bad);
  }
  EXPECT_EQ(Sign(c, nullptr, m).error().message(), "model provenance signing vault is unavailable");
}

}  // namespace
}  // namespace halyx::modelprovenance
