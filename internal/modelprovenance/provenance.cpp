#include "internal/modelprovenance/provenance.h"

#include <algorithm>
#include <map>
#include <set>

#include <openssl/evp.h>

#include "internal/base64/base64.h"
#include "internal/hashing/hashing.h"
#include "internal/runtimes/install_state.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::modelprovenance {

namespace {

namespace json = boost::json;

std::string text(const json::object& md, std::string_view key) {
  auto it = md.find(key);
  if (it == md.end() || !it->value().is_string()) return "";
  return std::string(textfmt::trim_space(std::string_view(it->value().get_string())));
}

bool isTrue(const json::object& md, std::string_view key) {
  auto it = md.find(key);
  return it != md.end() && it->value().is_bool() && it->value().get_bool();
}

bool allHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)); });
}

bool immutableRevision(std::string_view s) { return (s.size() == 40 || s.size() == 64) && allHex(s); }

bool verifiedDigest(std::string_view raw) {
  std::string d = textfmt::ascii_lower(textfmt::trim_space(raw));
  return d.size() == 71 && d.starts_with("sha256:") && allHex(std::string_view(d).substr(7));
}

bool sourceObjectDigest(std::string_view d) {
  if (d.starts_with("sha256:")) return d.size() == 71 && allHex(d.substr(7));
  if (d.starts_with("git-sha1:")) return d.size() == 49 && allHex(d.substr(9));
  return false;
}

std::string sha256Digest(std::string_view canonicalJSON) { return "sha256:" + hashing::sha256_hex(canonicalJSON); }

std::set<std::string> routedModelIDs(const Input& in) {
  std::set<std::string> out;
  auto add = [&](std::string_view id) {
    std::string t(textfmt::trim_space(id));
    if (!t.empty()) out.insert(std::move(t));
  };
  for (const auto& p : in.Presets) add(p.ModelID);
  for (const auto& pack : in.RoutePacks) {
    add(pack.FallbackModelID);
    for (const auto& [_, id] : pack.EndpointFallbackModelIDs) add(id);
    for (const auto& r : pack.Routes) add(r.TargetModelID);
    for (const auto& rule : pack.Rules)
      if (rule.Then.Target != "fallback" && rule.Then.Target != "router") add(rule.Then.Target);
  }
  for (const auto& pool : in.Pools)
    for (const auto& t : pool.Targets) add(t.ModelID);
  return out;
}

domain::Model withRecommendationEvidence(domain::Model m, const domain::ModelRecommendation& r) {
  auto put = [&](std::string_view key, std::string_view value) {
    std::string v(textfmt::trim_space(value));
    if (v.empty()) return;
    auto it = m.Metadata.find(key);
    if (it == m.Metadata.end() || !it->value().is_string() || it->value().get_string().empty()) m.Metadata[key] = v;
  };
  put("sourceRepository", r.Repository);
  put("sourceRevision", r.Revision);
  put("sourceFile", r.File);
  put("quantization", r.Quantization);
  put("license", r.License);
  if (!r.RecommendedAt.is_zero()) m.Metadata["recommendedAt"] = timex::format_rfc3339nano(r.RecommendedAt);
  return m;
}

std::vector<ArtifactFile> artifactFiles(const json::object& md) {
  std::vector<ArtifactFile> out;
  auto it = md.find("sourceFiles");
  if (it == md.end() || !it->value().is_array()) return out;
  for (const auto& item : it->value().get_array()) {
    // The value must read back as a list of {"path","digest"} texts.
    if (item.is_null()) continue;
    if (!item.is_object()) return {};
    const auto& o = item.get_object();
    std::string path, dig;
    for (auto [key, target] : {std::pair<std::string_view, std::string*>{"path", &path}, {"digest", &dig}}) {
      auto f = o.find(key);
      if (f == o.end() || f->value().is_null()) continue;
      if (!f->value().is_string()) return {};
      *target = std::string(f->value().get_string());
    }
    ArtifactFile file{publicReference(path), textfmt::ascii_lower(textfmt::trim_space(dig)), std::string(Unverified)};
    if (file.Path.empty() || !sourceObjectDigest(file.Digest)) continue;
    out.push_back(std::move(file));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Path < b.Path; });
  return out;
}

Runtime runtimeForModel(const Input& in, const std::map<std::string, const domain::Service*>& services,
                        const domain::Model& m) {
  Runtime rt;
  std::string id = text(m.Metadata, "serviceId");
  if (id.empty()) id = m.ProviderID;
  auto it = services.find(id);
  if (it == services.end()) {
    rt.ServiceID = id;
    rt.RollbackState = NotApplicable;
    return rt;
  }
  const domain::Service& s = *it->second;
  rt.ServiceID = s.ID;
  if (auto state = runtimes::RuntimeInstallStateFromMetadata(s.Metadata)) {
    rt.Strategy = state->Strategy;
    rt.Version = !state->RuntimeVersion.empty() ? state->RuntimeVersion : state->ReleaseVersion;
    rt.Backend = state->Backend;
  }
  rt.RollbackTarget = text(s.Metadata, "runtimeRollbackTarget");
  if (!rt.RollbackTarget.empty()) {
    rt.RollbackState = Verified;
  } else if (in.RuntimeInventoryLoaded && rt.Strategy == "managed") {
    rt.RollbackState = NotApplicable;
    for (auto v = in.ManagedRuntimeVersions.rbegin(); v != in.ManagedRuntimeVersions.rend(); ++v) {
      if (v->RuntimeID == s.ID && !v->RuntimeVersion.empty() && v->RuntimeVersion != rt.Version) {
        rt.RollbackTarget = v->RuntimeVersion;
        rt.RollbackState = Verified;
        break;
      }
    }
  } else {
    rt.RollbackState = Unverified;
  }
  return rt;
}

Record recordForModel(const Input& in, const std::map<std::string, const domain::Service*>& services,
                      std::vector<std::string> roles, const domain::Model& m) {
  const auto& md = m.Metadata;
  Record r;
  r.ModelID = m.ID;
  r.ProviderID = m.ProviderID;
  r.Roles = std::move(roles);

  std::string commit = text(md, "sourceCommit");
  r.Source.Repository = publicReference(text(md, "sourceRepository"));
  r.Source.Revision = !commit.empty() ? commit : text(md, "sourceRevision");
  r.Source.File = publicReference(text(md, "sourceFile"));
  r.Source.ManifestDigest = text(md, "sourceManifestDigest");
  if (r.Source.ManifestDigest.empty()) r.Source.ManifestDigest = text(md, "digest");
  if (r.Source.Repository.empty() && r.Source.Revision.empty() && r.Source.ManifestDigest.empty())
    r.Source.State = NotApplicable;
  else if (immutableRevision(commit) || verifiedDigest(r.Source.ManifestDigest))
    r.Source.State = Verified;
  else
    r.Source.State = Unverified;

  r.Artifact.SHA256 = text(md, "artifactDigest");
  if (r.Artifact.SHA256.empty() && m.Compatibility) r.Artifact.SHA256 = m.Compatibility->ArtifactDigest;
  r.Artifact.State = verifiedDigest(r.Artifact.SHA256) ? Verified : Unverified;
  r.Artifact.Files = artifactFiles(md);

  r.Quantization = text(md, "quantization");
  if (r.Quantization.empty()) r.Quantization = text(md, "quantizationLevel");
  if (r.Quantization.empty() && m.Compatibility) r.Quantization = m.Compatibility->Quantization;

  r.License.SPDX = text(md, "license");
  r.License.State = !r.License.SPDX.empty() && isTrue(md, "licenseVerified") ? Verified : Unverified;
  r.Runtime = runtimeForModel(in, services, m);
  r.RecommendedAt = text(md, "recommendedAt");
  r.RecordDigest = digest(r);
  return r;
}

std::string keyID(std::string_view publicKey) {
  auto d = hashing::sha256(publicKey);
  return "halyx-model-provenance-" + hashing::hex(std::span<const uint8_t>(d.data(), 8));
}

errs::Result<std::string> generateEd25519() {
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  bool ok = kctx && EVP_PKEY_keygen_init(kctx) == 1 && EVP_PKEY_keygen(kctx, &pkey) == 1;
  EVP_PKEY_CTX_free(kctx);
  if (!ok) return errs::fail("ed25519 key generation failed");
  std::string seed(32, '\0'), pub(32, '\0');
  size_t sl = 32, pl = 32;
  ok = EVP_PKEY_get_raw_private_key(pkey, reinterpret_cast<unsigned char*>(seed.data()), &sl) == 1 &&
       EVP_PKEY_get_raw_public_key(pkey, reinterpret_cast<unsigned char*>(pub.data()), &pl) == 1;
  EVP_PKEY_free(pkey);
  if (!ok) return errs::fail("ed25519 key export failed");
  return seed + pub;
}

errs::Result<std::string> signEd25519(std::string_view privateKey64, std::string_view payload) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                                reinterpret_cast<const unsigned char*>(privateKey64.data()), 32);
  if (!pkey) return errs::fail("ed25519 key is unusable");
  EVP_MD_CTX* mctx = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  size_t len = sig.size();
  bool ok = mctx && EVP_DigestSignInit(mctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestSign(mctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                           reinterpret_cast<const unsigned char*>(payload.data()), payload.size()) == 1;
  EVP_MD_CTX_free(mctx);
  EVP_PKEY_free(pkey);
  if (!ok) return errs::fail("ed25519 signing failed");
  return sig;
}

// The public key that belongs to a 32-byte seed.
std::string publicKeyOfSeed(std::string_view seed) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                                reinterpret_cast<const unsigned char*>(seed.data()), 32);
  if (!pkey) return "";
  std::string pub(32, '\0');
  size_t len = 32;
  bool ok = EVP_PKEY_get_raw_public_key(pkey, reinterpret_cast<unsigned char*>(pub.data()), &len) == 1;
  EVP_PKEY_free(pkey);
  return ok ? pub : "";
}

errs::Result<std::string> provenancePrivateKey(const ctx::Context& c, credentials::Vault& vault) {
  const std::string ref(SigningKeyRef);
  auto stored = vault.Resolve(c, ref);
  if (stored) {
    auto key = base64::decode(stored->Value(), base64::Form::RawURL);
    // The second half must be the public key of the first, or the key was
    // damaged or replaced.
    if (!key || key->size() != 64 || publicKeyOfSeed(key->substr(0, 32)) != key->substr(32))
      return errs::fail("stored model provenance signing key is invalid");
    return *key;
  }
  if (!errs::is(stored.error(), credentials::ErrNotFound))
    return errs::fail(errs::wrap(stored.error(), "read model provenance signing key"));
  auto generated = provenanceGenerateKey();
  if (!generated) return errs::fail(errs::wrap(generated.error(), "generate model provenance signing key"));
  auto secret = credentials::NewSecret(base64::encode(*generated, base64::Form::RawURL));
  if (!secret) return errs::fail(errs::wrap(secret.error(), "store model provenance signing key"));
  if (auto st = vault.Store(c, ref, *secret); !st)
    return errs::fail(errs::wrap(st.error(), "store model provenance signing key"));
  return *generated;
}

}  // namespace

std::function<errs::Result<std::string>()> provenanceGenerateKey = generateEd25519;

std::string publicReference(std::string_view value) {
  std::string v(textfmt::trim_space(value));
  if (v.empty() || v.find('\0') != std::string::npos) return "";
  if (v.front() == '/' || v.front() == '\\' || v.front() == '~') return "";
  if (v.size() >= 5 && textfmt::equal_fold(std::string_view(v).substr(0, 5), "file:")) return "";
  if (v.size() >= 3 && std::isalpha(static_cast<unsigned char>(v[0])) && v[1] == ':' && (v[2] == '/' || v[2] == '\\'))
    return "";
  size_t start = 0;
  while (start <= v.size()) {
    size_t end = v.find_first_of("/\\", start);
    if (end == std::string::npos) end = v.size();
    if (std::string_view(v).substr(start, end - start) == "..") return "";
    start = end + 1;
  }
  return v;
}

std::string canonical(const Manifest& m) { return jsonx::encode(m); }

std::string digest(const Record& r) {
  Record copy = r;
  copy.RecordDigest.clear();
  return sha256Digest(jsonx::encode(copy));
}

std::string digest(const Manifest& m) {
  Manifest copy = m;
  copy.ManifestDigest.clear();
  return sha256Digest(jsonx::encode(copy));
}

Manifest Build(const Input& in) {
  std::map<std::string, const domain::ModelRecommendation*> recs;
  for (const auto& r : in.Recommendations) {
    std::string id(textfmt::trim_space(r.ModelID));
    if (!id.empty()) recs[id] = &r;
  }
  std::map<std::string, const domain::Service*> services;
  for (const auto& s : in.Services) services[s.ID] = &s;
  auto routed = routedModelIDs(in);

  Manifest m;
  std::set<std::string> seen;
  for (const auto& model : in.Models) {
    auto rec = recs.find(model.ID);
    domain::Model withEvidence = rec != recs.end() ? withRecommendationEvidence(model, *rec->second) : model;
    std::vector<std::string> roles;
    if (model.IsLocal) roles.emplace_back(RoleInstalled);
    if (rec != recs.end() || isTrue(model.Metadata, "recommended")) roles.emplace_back(RoleRecommended);
    if (routed.contains(model.ID)) roles.emplace_back(RoleRouted);
    if (roles.empty()) continue;
    seen.insert(model.ID);
    m.Records.push_back(recordForModel(in, services, std::move(roles), withEvidence));
  }
  for (const auto& [id, rec] : recs) {
    if (seen.contains(id)) continue;
    domain::Model model;
    model.ID = id;
    model.ProviderID = rec->ProviderID;
    m.Records.push_back(
        recordForModel(in, services, {std::string(RoleRecommended)}, withRecommendationEvidence(model, *rec)));
  }
  std::stable_sort(m.Records.begin(), m.Records.end(),
                   [](const Record& a, const Record& b) { return a.ModelID < b.ModelID; });
  m.CreatedAt = timex::format_rfc3339nano(in.CreatedAt.is_zero() ? timex::now() : in.CreatedAt);
  m.ManifestDigest = digest(m);
  return m;
}

errs::Result<SignedExport> Sign(const ctx::Context& c, credentials::Vault* vault, const Manifest& manifest) {
  if (!vault) return errs::fail("model provenance signing vault is unavailable");
  auto key = provenancePrivateKey(c, *vault);
  if (!key) return errs::fail(key.error());
  std::string payload = canonical(manifest);
  std::string publicKey = key->substr(32);
  auto sig = signEd25519(*key, payload);
  if (!sig) return errs::fail(sig.error());
  SignedExport out;
  out.Manifest = manifest;
  out.Payload = base64::encode(payload, base64::Form::RawURL);
  out.Signature.KeyID = keyID(publicKey);
  out.Signature.PublicKey = base64::encode(publicKey, base64::Form::RawURL);
  out.Signature.Value = base64::encode(*sig, base64::Form::RawURL);
  return out;
}

}  // namespace halyx::modelprovenance
