#include "internal/managedsettings/managedsettings.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/stream_parser.hpp>
#include <cerrno>
#include <set>

#include "internal/base64/base64.h"
#include "internal/fileio/fileio.h"
#include "internal/hashing/hashing.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::managedsettings {

namespace {

const RE2& managedProfileID() {
  static const RE2 re("^tpm_[a-f0-9]{32}$");
  return re;
}
const RE2& exactToolID() {
  static const RE2 re("^[A-Za-z0-9_.-]{1,128}$");
  return re;
}
const RE2& integrationWildcard() {
  static const RE2 re("^[a-z][a-z0-9-]{1,47}\\.\\*$");
  return re;
}

bool full_match(std::string_view s, const RE2& re) {
  return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re);
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

// ---- decoding

errs::Status decodeStrictValue(std::string_view text, jsonx::json::value& out) {
  boost::json::stream_parser first;
  boost::system::error_code ec;
  size_t used = first.write_some(text.data(), text.size(), ec);
  if (ec) return errs::fail(ec.message());
  if (!first.done()) {
    first.finish(ec);
    if (ec) return errs::fail("unexpected EOF");
  }
  out = first.release();
  std::string_view rest = text.substr(used);
  size_t skip = rest.find_first_not_of(" \t\r\n");
  if (skip == std::string_view::npos) return {};
  rest = rest.substr(skip);
  boost::json::stream_parser second;
  second.write_some(rest.data(), rest.size(), ec);
  if (ec) return errs::fail(ec.message());
  return errs::fail("unexpected trailing JSON");
}

// ---- verification

errs::Status validateToolControls(const ToolControls& tools) {
  const auto invalid = [] { return errs::fail("managed tool controls are invalid"); };
  if (jsonx::encode(tools).size() > MaxToolControlsBytes) return invalid();
  if (tools.Profiles && tools.Profiles->size() > MaxManagedToolProfiles) return invalid();
  if (tools.LocalCommands && tools.LocalCommands->Approved &&
      tools.LocalCommands->Approved->size() > MaxApprovedCommands)
    return invalid();
  std::set<std::string> profile_ids;
  if (tools.Profiles) {
    for (const auto& p : *tools.Profiles) {
      if (!full_match(p.ID, managedProfileID()) || !profile_ids.insert(p.ID).second) return invalid();
      if (textfmt::is_blank(p.Name) || p.Name.size() > MaxIdentityBytes) return invalid();
      if (p.ToolAccess && p.ToolAccess->size() > MaxManagedToolAccessRules) return invalid();
      std::set<std::string> tool_ids;
      for (const auto& rule : p.ToolAccess.value_or(std::vector<domain::ToolAccessRule>{})) {
        if (!domain::ValidToolInputs(rule)) return invalid();
        if (rule.ToolID != "*" && !full_match(rule.ToolID, exactToolID()) &&
            !full_match(rule.ToolID, integrationWildcard()))
          return invalid();
        if (!tool_ids.insert(rule.ToolID).second) return invalid();
        if (!domain::ValidToolPolicy(rule.Policy)) return invalid();
        if (rule.MaxCallsPerHour > domain::MaxToolCallsPerHour) return invalid();
      }
    }
  }
  if (!tools.LocalCommands) return invalid();
  const auto& lc = *tools.LocalCommands;
  if (lc.Mode != LocalCommandsOff && lc.Mode != LocalCommandsAllowed && lc.Mode != LocalCommandsApprovedOnly)
    return invalid();
  for (const auto& cmd : lc.Approved.value_or(std::vector<ApprovedCommand>{})) {
    if (cmd.Command.empty() || textfmt::trim_space(cmd.Command) != cmd.Command ||
        cmd.Command.size() > MaxCommandBytes || has_nul(cmd.Command))
      return invalid();
    if (cmd.Args && cmd.Args->size() > MaxApprovedCommandArgs) return invalid();
    for (const auto& arg : cmd.Args.value_or(std::vector<std::string>{}))
      if (arg.size() > MaxCommandBytes || has_nul(arg)) return invalid();
  }
  return {};
}

errs::Status validatePolicy(const Policy& policy) {
  if (policy.Tools)
    if (auto st = validateToolControls(*policy.Tools); !st) return st;
  const auto& d = policy.Defaults;
  const auto& e = policy.Enforced;
  if ((d.Gauge && e.Gauge) || (d.GaugeRetentionDays && e.GaugeRetentionDays) ||
      (d.GatewayRequestLogging && e.GatewayRequestLogging) || (d.NetworkAccess && e.NetworkAccess) ||
      (d.UsageRetentionDays && e.UsageRetentionDays) || (d.UsageTracking && e.UsageTracking))
    return errs::fail("managed settings cannot be both default and enforced");
  for (const Values* v : {&d, &e}) {
    auto out_of_range = [](const std::optional<int64_t>& days) {
      return days && (*days < MinRetentionDays || *days > MaxRetentionDays);
    };
    if (out_of_range(v->GaugeRetentionDays)) return errs::fail("managed settings gauge retention is invalid");
    if (out_of_range(v->UsageRetentionDays)) return errs::fail("managed settings usage retention is invalid");
    if (v->NetworkAccess && *v->NetworkAccess != NetworkAccessLocalOnly &&
        *v->NetworkAccess != NetworkAccessLocalNetwork)
      return errs::fail("managed settings network access is invalid");
  }
  return {};
}

errs::Status validatePayload(timex::Time now, bool allowExpired, const Payload& p) {
  if (p.Object != PolicyObject || p.Version != PolicySchemaVersion)
    return errs::fail("managed settings schema is not supported");
  if (textfmt::is_blank(p.OrganizationID) || p.OrganizationID.size() > MaxIdentityBytes || textfmt::is_blank(p.TeamID) ||
      p.TeamID.size() > MaxIdentityBytes || p.PolicyVersion <= 0 || textfmt::is_blank(p.KeyID) || p.KeyID.size() > MaxKeyIDBytes)
    return errs::fail("managed settings identity is invalid");
  auto issued = timex::parse_rfc3339(p.IssuedAt);
  if (!issued) return errs::fail("managed settings issuedAt is invalid");
  auto not_before = timex::parse_rfc3339(p.NotBefore);
  if (!not_before) return errs::fail("managed settings notBefore is invalid");
  auto expires = timex::parse_rfc3339(p.ExpiresAt);
  if (!expires || issued->before(*not_before) || !expires->after(*issued) ||
      (*expires - *issued) > std::chrono::duration_cast<timex::Duration>(MaxPolicyLifetime) ||
      (*issued - now) > std::chrono::duration_cast<timex::Duration>(MaxClockSkew))
    return errs::fail("managed settings lifetime is invalid");
  if (!allowExpired && !now.before(*expires)) return errs::fail("managed settings have expired");
  return validatePolicy(p.Policy);
}

errs::Result<VerifiedPolicy> verify(std::string_view envelope, const std::vector<TrustedKey>& keys, timex::Time now,
                                    bool allowExpired) {
  if (envelope.empty() || envelope.size() > MaxEnvelopeBytes)
    return errs::fail("managed settings envelope size is invalid");
  auto signed_policy = decodeStrict<SignedPolicy>(envelope);
  if (!signed_policy) return errs::fail(errs::wrap(signed_policy.error(), "decode managed settings envelope"));
  auto payload_bytes = base64::decode(signed_policy->PayloadText, base64::Form::RawURL);
  if (!payload_bytes || payload_bytes->empty() || payload_bytes->size() > MaxPayloadBytes)
    return errs::fail("managed settings payload is invalid");
  auto signature = base64::decode(signed_policy->Signature, base64::Form::RawURL);
  if (!signature || signature->size() != 64) return errs::fail("managed settings signature is invalid");
  auto payload = decodeStrict<Payload>(*payload_bytes);
  if (!payload) return errs::fail(errs::wrap(payload.error(), "decode managed settings payload"));
  const TrustedKey* key = nullptr;
  for (const auto& k : keys) {
    if (k.ID == payload->KeyID) {
      key = &k;
      break;
    }
  }
  if (!key || !hashing::ed25519_verify(key->PublicKey, *payload_bytes, *signature))
    return errs::fail("managed settings signature is not trusted");
  if (auto st = validatePayload(now, allowExpired, *payload); !st) return errs::fail(st.error());
  VerifiedPolicy out;
  out.NotBefore = *timex::parse_rfc3339(payload->NotBefore);
  out.ExpiresAt = *timex::parse_rfc3339(payload->ExpiresAt);
  out.IssuedAt = *timex::parse_rfc3339(payload->IssuedAt);
  out.Payload = std::move(*payload);
  return out;
}

// ---- tool controls

bool ToolControls::Allows(std::string_view transport, std::string_view command, const std::vector<std::string>& args,
                          const std::vector<std::string>& environment_names) const {
  if (transport != "stdio") return true;
  std::string_view mode = LocalCommands ? std::string_view(LocalCommands->Mode) : std::string_view();
  if (mode == LocalCommandsAllowed) return true;
  if (mode != LocalCommandsApprovedOnly) return false;
  if (!environment_names.empty()) return false;
  for (const auto& approved : LocalCommands->Approved.value_or(std::vector<ApprovedCommand>{})) {
    if (approved.Command != command) continue;
    if (approved.Args.value_or(std::vector<std::string>{}) == args) return true;
  }
  return false;
}

bool Allows(const ToolControls* controls, std::string_view transport, std::string_view command,
            const std::vector<std::string>& args, const std::vector<std::string>& environment_names) {
  if (transport != "stdio") return true;
  if (!controls) return true;
  return controls->Allows(transport, command, args, environment_names);
}

// ---- the manager

Manager::Manager(std::optional<VerifiedPolicy> policy, std::string problem)
    : policy_(std::move(policy)), problem_(textfmt::trim_space(problem)) {}

std::shared_ptr<Manager> NewManager(std::optional<VerifiedPolicy> policy, std::string problem) {
  return std::make_shared<Manager>(std::move(policy), std::move(problem));
}

void Manager::Replace(std::optional<VerifiedPolicy> policy, std::string problem) {
  std::unique_lock lock(mu_);
  policy_ = std::move(policy);
  problem_ = std::string(textfmt::trim_space(problem));
}

std::pair<std::optional<VerifiedPolicy>, std::string> Manager::Current(timex::Time now) const {
  std::shared_lock lock(mu_);
  if (!policy_) return {std::nullopt, problem_};
  if (!now.before(policy_->ExpiresAt)) return {std::nullopt, "Managed settings have expired"};
  if (now.before(policy_->NotBefore)) return {std::nullopt, "Managed settings are not active yet"};
  return {policy_, problem_};
}

std::optional<VerifiedPolicy> Manager::Effective(timex::Time now) const {
  std::shared_lock lock(mu_);
  if (!policy_ || now.before(policy_->NotBefore)) return std::nullopt;
  return policy_;
}

std::optional<VerifiedPolicy> Manager::Installed() const {
  std::shared_lock lock(mu_);
  return policy_;
}

std::pair<std::optional<VerifiedPolicy>, std::string> Current(const Manager* m, timex::Time now) {
  if (!m) return {std::nullopt, "Managed settings are not configured"};
  return m->Current(now);
}
std::optional<VerifiedPolicy> Effective(const Manager* m, timex::Time now) {
  return m ? m->Effective(now) : std::nullopt;
}
std::optional<VerifiedPolicy> Installed(const Manager* m) { return m ? m->Installed() : std::nullopt; }

// ---- the installation

std::string PolicyPath(std::string_view database_path) {
  std::string dir = fileio::parent_dir(database_path);
  if (dir == ".") return std::string(PolicyFileName);
  if (dir == "/") return "/" + std::string(PolicyFileName);
  return dir + "/" + std::string(PolicyFileName);
}

std::shared_ptr<Installation> LoadInstallation(std::string path, KeySource keys, timex::Time now) {
  auto read = fileio::read_file(path);
  if (!read) {
    if (errs::has_errno(read.error(), ENOENT))
      return std::make_shared<Installation>(std::move(path), std::move(keys), NewManager({}, ""));
    auto problem = "read managed settings: " + read.error().message();
    return std::make_shared<Installation>(std::move(path), std::move(keys), NewManager({}, problem));
  }
  std::string bytes = std::move(*read);
  std::vector<TrustedKey> trusted = keys ? keys() : std::vector<TrustedKey>{};
  auto verified = verify(bytes, trusted, now, true);
  auto manager = verified ? NewManager(std::move(*verified), "") : NewManager({}, verified.error().message());
  return std::make_shared<Installation>(std::move(path), std::move(keys), std::move(manager));
}

errs::Result<VerifiedPolicy> Installation::InstallForOrganization(std::string_view raw, timex::Time now) {
  return InstallForOrganization(raw, "", now);
}

errs::Result<VerifiedPolicy> Installation::InstallForOrganization(std::string_view raw,
                                                                  std::string_view expected_organization,
                                                                  timex::Time now) {
  if (!manager_ || textfmt::is_blank(Path)) return errs::fail("this Runtime cannot install managed settings");
  std::lock_guard lock(installMu_);
  std::vector<TrustedKey> trusted = Keys ? Keys() : std::vector<TrustedKey>{};
  auto next = verify(raw, trusted, now, false);
  if (!next) return errs::fail(next.error());
  std::string_view expected = textfmt::trim_space(expected_organization);
  if (!expected.empty() && next->Payload.OrganizationID != expected)
    return errs::fail("managed settings were issued to another organization");
  auto current = manager_->Installed();
  if (current && current->Payload.OrganizationID == next->Payload.OrganizationID &&
      current->Payload.TeamID == next->Payload.TeamID) {
    const auto& cur = *current;
    if (next->Payload.PolicyVersion < cur.Payload.PolicyVersion && !next->IssuedAt.after(cur.IssuedAt))
      return errs::fail(fmt::format("managed settings version {} (issued {}) is older than the installed version {} "
                                    "(issued {})",
                                    next->Payload.PolicyVersion, timex::format_rfc3339(next->IssuedAt),
                                    cur.Payload.PolicyVersion, timex::format_rfc3339(cur.IssuedAt)));
    if (next->Payload.PolicyVersion == cur.Payload.PolicyVersion) {
      if (!(next->Payload.Policy == cur.Payload.Policy)) return errs::fail(ErrPolicyVersionConflict);
      // The same policy again: only a later expiry (a renewal) is written.
      if (!next->ExpiresAt.after(cur.ExpiresAt)) return cur;
    }
  }
  if (auto st = writeOwnerOnly(Path, raw); !st) return errs::fail(st.error());
  manager_->Replace(*next, "");
  return *next;
}

errs::Status Installation::Clear() {
  if (!manager_ || textfmt::is_blank(Path)) return {};
  std::lock_guard lock(installMu_);
  if (::unlink(Path.c_str()) != 0 && errno != ENOENT)
    return errs::fail(errs::wrap(errs::from_errno(errno, "remove " + Path), "remove managed settings"));
  manager_->Replace(std::nullopt, "");
  return {};
}

errs::Status writeOwnerOnly(const std::string& path, std::string_view bytes) {
  std::string dir = fileio::parent_dir(path);
  if (auto st = fileio::make_dirs(dir, 0700); !st) return errs::fail(errs::wrap(st.error(), "create managed settings directory"));
  auto st = fileio::replace_file(path, bytes, {.mode = 0600, .temp_prefix = ".managed-settings-"});
  if (st) return {};
  return errs::fail(fileio::describe_failure(st.error(), {.create = "create managed settings temporary file",
                                                           .chmod = "protect managed settings temporary file",
                                                           .write = "write managed settings",
                                                           .sync = "sync managed settings",
                                                           .close = "close managed settings",
                                                           .rename = "replace managed settings",
                                                           .sync_folder = "sync managed settings directory"}));
}

}  // namespace halyx::managedsettings
