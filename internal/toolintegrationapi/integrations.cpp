#include <boost/json.hpp>

#include "internal/actionjobs/audit.h"
#include "internal/httpapi/auth.h"
#include "internal/httpapi/envelope.h"
#include "internal/logging/logging.h"
#include "internal/textfmt/textfmt.h"
#include "internal/toolintegrationapi/toolintegration_api.h"

namespace halyx::toolintegrationapi {

namespace {

namespace json = boost::json;

struct toolIntegrationInput {
  std::string ID;
  std::string Name;
  std::string Transport;
  std::string URL;
  std::string Command;
  std::optional<std::vector<std::string>> Args;
  std::map<std::string, std::string> Headers;
  std::map<std::string, std::string> Environment;
  std::string AuthMode;
  std::optional<bool> Enabled;
  bool DataProtection = false;
  std::optional<bool> RecordInputs;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using T = toolIntegrationInput;
    return std::make_tuple(field("id", &T::ID), field("name", &T::Name), field("transport", &T::Transport),
                           field("url", &T::URL), field("command", &T::Command), field("args", &T::Args),
                           field("headers", &T::Headers), field("environment", &T::Environment),
                           field("authMode", &T::AuthMode), field("enabled", &T::Enabled),
                           field("dataProtection", &T::DataProtection), field("recordInputs", &T::RecordInputs));
  }
};

struct toolIntegrationUpdate {
  std::optional<std::string> Name;
  std::optional<std::string> Transport;
  std::optional<std::string> URL;
  std::optional<std::string> Command;
  std::optional<std::vector<std::string>> Args;
  std::optional<std::map<std::string, std::string>> Headers;
  std::optional<std::map<std::string, std::string>> Environment;
  std::optional<std::string> AuthMode;
  std::optional<bool> Enabled;
  std::optional<bool> DataProtection;
  std::optional<bool> RecordInputs;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    using T = toolIntegrationUpdate;
    return std::make_tuple(field("name", &T::Name), field("transport", &T::Transport), field("url", &T::URL),
                           field("command", &T::Command), field("args", &T::Args), field("headers", &T::Headers),
                           field("environment", &T::Environment), field("authMode", &T::AuthMode),
                           field("enabled", &T::Enabled), field("dataProtection", &T::DataProtection),
                           field("recordInputs", &T::RecordInputs));
  }
  bool empty() const {
    return !Name && !Transport && !URL && !Command && !Args && !Headers && !Environment && !AuthMode && !Enabled &&
           !DataProtection && !RecordInputs;
  }
};

// The reply record: never the command, the arguments or a secret value.
struct toolIntegrationResponse {
  bool BlockedByTeam = false;
  std::string ID;
  std::string Name;
  std::string Transport;
  std::string URL;
  bool CommandConfigured = false;
  int64_t ArgumentCount = 0;
  std::vector<std::string> HeaderNames;
  std::vector<std::string> EnvironmentNames;
  std::string AuthMode;
  bool DataProtection = false;
  bool Enabled = false;
  bool RecordInputs = false;
  timex::Time CreatedAt;
  timex::Time UpdatedAt;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using T = toolIntegrationResponse;
    return std::make_tuple(
        field("blockedByTeam", &T::BlockedByTeam, omitempty), field("id", &T::ID), field("name", &T::Name),
        field("transport", &T::Transport), field("url", &T::URL, omitempty),
        field("commandConfigured", &T::CommandConfigured), field("argumentCount", &T::ArgumentCount),
        field("headerNames", &T::HeaderNames, omitempty), field("environmentNames", &T::EnvironmentNames, omitempty),
        field("authMode", &T::AuthMode), field("dataProtection", &T::DataProtection), field("enabled", &T::Enabled),
        field("recordInputs", &T::RecordInputs), field("createdAt", &T::CreatedAt),
        field("updatedAt", &T::UpdatedAt));
  }
};

struct toolIntegrationList {
  std::vector<toolIntegrationResponse> Data;
  template <class = void>
  static constexpr auto json_fields() { return std::make_tuple(jsonx::field("data", &toolIntegrationList::Data)); }
};

std::string effective_mode(std::string_view mode) {
  return std::string(mode.empty() ? domain::ToolAuthModeShared : mode);
}

toolIntegrationResponse response_of(const domain::ToolIntegration& i, bool blocked) {
  toolIntegrationResponse out;
  out.BlockedByTeam = blocked;
  out.ID = i.ID;
  out.Name = i.Name;
  out.Transport = i.Transport;
  out.URL = i.URL;
  out.CommandConfigured = !i.Command.empty();
  out.ArgumentCount = i.Args ? static_cast<int64_t>(i.Args->size()) : 0;
  out.HeaderNames = i.HeaderNames.value_or(std::vector<std::string>{});
  out.EnvironmentNames = i.EnvironmentNames.value_or(std::vector<std::string>{});
  out.AuthMode = effective_mode(i.AuthMode);
  out.DataProtection = i.DataProtection;
  out.Enabled = i.Enabled;
  out.RecordInputs = i.RecordInputs;
  out.CreatedAt = i.CreatedAt;
  out.UpdatedAt = i.UpdatedAt;
  return out;
}

json::object audit_metadata(const domain::ToolIntegration& i) {
  return json::object{{"transport", i.Transport},
                      {"enabled", i.Enabled},
                      {"dataProtection", i.DataProtection},
                      {"recordInputs", i.RecordInputs},
                      {"headerCount", i.HeaderNames ? i.HeaderNames->size() : 0},
                      {"environmentCount", i.EnvironmentNames ? i.EnvironmentNames->size() : 0}};
}

std::optional<std::vector<std::string>> names_or_none(const std::vector<std::string>& names) {
  if (names.empty()) return std::nullopt;
  return names;
}

bool has_secret_names(const domain::ToolIntegration& i) {
  return (i.HeaderNames && !i.HeaderNames->empty()) || (i.EnvironmentNames && !i.EnvironmentNames->empty());
}

}  // namespace

bool ToolIntegrationAPI::requireGateway(http::ResponseWriter& w, const http::Request& r) {
  if (deps_.Store && deps_.Manager && deps_.AuditWriter) return true;
  httpapi::writeAPIError(w, &r, 503, "TOOL_GATEWAY_UNAVAILABLE", "The tools gateway is unavailable.");
  return false;
}

bool ToolIntegrationAPI::blockedByTeam(const domain::ToolIntegration& integration) const {
  if (!deps_.CheckLocalCommand || integration.Transport != domain::ToolTransportStdio) return false;
  return !deps_.CheckLocalCommand(integration).has_value();
}

bool ToolIntegrationAPI::requireLocalToolCommand(http::ResponseWriter& w, const http::Request& r,
                                                 const domain::ToolIntegration& integration) {
  if (!blockedByTeam(integration)) return true;
  httpapi::writeAPIError(w, &r, 403, "FORBIDDEN", "This local tool command is blocked by your team.",
                         json::object{{"reason", "team_local_command_policy"}});
  return false;
}

void ToolIntegrationAPI::notify() {
  if (deps_.NotifyToolListChanged) deps_.NotifyToolListChanged();
}

errs::Status ToolIntegrationAPI::writeToolIntegrationWithAudit(const http::Request& r, std::string_view action,
                                                               const domain::ToolIntegration& integration,
                                                               toolstore::ToolIntegrationWriteFunc write) {
  auto actor = httpapi::auditActorFromContext(r.context);
  auto event = actionjobs::NewAuditEvent(r.context, actionjobs::AuditEventOptions{
                                                        .Action = std::string(action),
                                                        .ResourceType = "tool_integration",
                                                        .ResourceID = integration.ID,
                                                        .ActorType = actor.Type,
                                                        .ActorID = actor.ID,
                                                        .Metadata = audit_metadata(integration),
                                                    });
  return deps_.AuditWriter->WithToolIntegrationAuditEvent(r.context, event, std::move(write));
}

std::optional<domain::ToolIntegration> ToolIntegrationAPI::findToolIntegrationByID(http::ResponseWriter& w,
                                                                                   const http::Request& r,
                                                                                   const std::string& id) {
  if (!requireGateway(w, r)) return std::nullopt;
  if (!validToolIntegrationID(id)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Tool integration ID is invalid.",
                           json::object{{"integrationId", id}});
    return std::nullopt;
  }
  auto found = deps_.Store->FindToolIntegration(r.context, id);
  if (!found) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to load the tool integration.");
    return std::nullopt;
  }
  if (!*found) {
    httpapi::writeAPIError(w, &r, 404, "TOOL_INTEGRATION_NOT_FOUND", "Tool integration was not found.",
                           json::object{{"integrationId", id}});
    return std::nullopt;
  }
  return std::move(**found);
}

errs::Status ToolIntegrationAPI::deleteToolTokenSignInCredentials(const ctx::Context& c,
                                                                  const std::string& integration_id) {
  auto sign_ins = deps_.Store->ListToolTokenSignIns(c, "");
  if (!sign_ins) return errs::fail(sign_ins.error());
  for (const auto& s : *sign_ins) {
    if (s.IntegrationID != integration_id) continue;
    auto st = deps_.DeleteTokenSignIn ? deps_.DeleteTokenSignIn(c, s.IntegrationID, s.TokenID)
                                      : deps_.Store->DeleteToolTokenSignIn(c, s.IntegrationID, s.TokenID);
    if (!st) return st;
  }
  deps_.Manager->ForgetIntegration(integration_id);
  return {};
}

void ToolIntegrationAPI::listToolIntegrations(http::ResponseWriter& w, http::Request& r) {
  if (!requireGateway(w, r)) return;
  auto list = deps_.Store->ListToolIntegrations(r.context);
  if (!list) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to list tool integrations.");
    return;
  }
  toolIntegrationList out;
  for (const auto& i : *list) out.Data.push_back(response_of(i, blockedByTeam(i)));
  httpapi::writeJSON(w, 200, out);
}

void ToolIntegrationAPI::getToolIntegration(http::ResponseWriter& w, http::Request& r) {
  auto found = findToolIntegrationByID(w, r, r.path_value("id"));
  if (!found) return;
  httpapi::writeJSON(w, 200, response_of(*found, blockedByTeam(*found)));
}

void ToolIntegrationAPI::createToolIntegration(http::ResponseWriter& w, http::Request& r) {
  if (!requireGateway(w, r)) return;
  toolIntegrationInput in;
  if (auto st = httpapi::decodeJSONRequestBody(r, in, true); !st) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_JSON", "Request body must be a valid tool integration.");
    return;
  }
  auto existing = deps_.Store->ListToolIntegrations(r.context);
  if (!existing) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to evaluate tool integrations.");
    return;
  }
  if (existing->size() >= maxToolIntegrations) {
    httpapi::writeAPIError(w, &r, 409, "RESOURCE_IN_USE", "The tool integration limit has been reached.",
                           json::object{{"limit", maxToolIntegrations}});
    return;
  }
  std::string id = textfmt::trimmed(in.ID);
  if (id.empty()) id = generatedToolIntegrationID(in.Name);
  // Reserved for the built-in web tools.
  if (id == "web") {
    httpapi::writeAPIError(w, &r, 409, "RESOURCE_IN_USE",
                           "This tool integration ID is reserved for the built-in web tools.",
                           json::object{{"integrationId", "web"}});
    return;
  }
  auto now = timex::now();
  domain::ToolIntegration rec;
  rec.ID = id;
  rec.Name = textfmt::trimmed(in.Name);
  rec.Transport = in.Transport;
  rec.URL = textfmt::trimmed(in.URL);
  rec.Command = textfmt::trimmed(in.Command);
  rec.Args = in.Args;
  rec.AuthMode = effective_mode(in.AuthMode);
  rec.Enabled = in.Enabled.value_or(true);
  rec.RecordInputs = in.RecordInputs.value_or(false);
  rec.DataProtection = in.DataProtection;
  rec.CreatedAt = rec.UpdatedAt = now;
  auto secrets = normalizeToolIntegrationSecrets(in.Headers, in.Environment);
  if (!secrets) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", secrets.error().message());
    return;
  }
  rec.HeaderNames = names_or_none(secrets->Names.Headers);
  rec.EnvironmentNames = names_or_none(secrets->Names.Environment);
  bool has_secret = has_secret_names(rec);
  if (rec.AuthMode == domain::ToolAuthModePerToken && has_secret) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Each-token sign-in cannot use shared credentials.");
    return;
  }
  if (auto st = validateToolIntegrationInput(rec); !st) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", st.error().message());
    return;
  }
  if (!requireLocalToolCommand(w, r, rec)) return;
  auto dup = deps_.Store->FindToolIntegration(r.context, id);
  if (!dup) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to check the tool integration.");
    return;
  }
  if (*dup) {
    httpapi::writeAPIError(w, &r, 409, "RESOURCE_IN_USE", "A tool integration with this ID already exists.",
                           json::object{{"integrationId", id}});
    return;
  }
  if (has_secret) {
    rec.CredentialRef = toolgateway::IntegrationCredentialRef(id);
    if (!deps_.Vault || !storeToolSecret(r.context, *deps_.Vault, rec.CredentialRef, secrets->Config)) {
      httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to save integration credentials.");
      return;
    }
  }
  auto written = writeToolIntegrationWithAudit(
      r, "tool_integration.created", rec,
      [&rec](const ctx::Context& c, toolstore::ToolIntegrationWriter& tx) { return tx.PutToolIntegration(c, rec); });
  if (!written) {
    if (has_secret) (void)deps_.Vault->Delete(r.context, rec.CredentialRef);
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to save the tool integration.");
    return;
  }
  httpapi::writeJSON(w, 201, response_of(rec, false));
  notify();
}

void ToolIntegrationAPI::updateToolIntegration(http::ResponseWriter& w, http::Request& r) {
  auto found = findToolIntegrationByID(w, r, r.path_value("id"));
  if (!found) return;
  const domain::ToolIntegration previous = *found;
  toolIntegrationUpdate in;
  if (auto st = httpapi::decodeJSONRequestBody(r, in, true); !st) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_JSON", "Request body must be a valid tool integration update.");
    return;
  }
  if (in.empty()) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Tool integration update has no changes.");
    return;
  }
  domain::ToolIntegration rec = previous;
  if (in.DataProtection) rec.DataProtection = *in.DataProtection;
  if (in.Name) rec.Name = textfmt::trimmed(*in.Name);
  if (in.Transport) rec.Transport = *in.Transport;
  if (in.URL) rec.URL = textfmt::trimmed(*in.URL);
  if (in.Command) rec.Command = textfmt::trimmed(*in.Command);
  if (in.Args) rec.Args = *in.Args;
  if (in.RecordInputs) rec.RecordInputs = *in.RecordInputs;
  if (in.Enabled) rec.Enabled = *in.Enabled;
  if (in.AuthMode) rec.AuthMode = effective_mode(*in.AuthMode);

  auto args_of = [](const domain::ToolIntegration& i) { return i.Args.value_or(std::vector<std::string>{}); };
  bool destination_changed = rec.Transport != previous.Transport || rec.URL != previous.URL ||
                             rec.Command != previous.Command || args_of(rec) != args_of(previous);
  bool auth_changed = effective_mode(rec.AuthMode) != effective_mode(previous.AuthMode);
  bool had_ref = !previous.CredentialRef.empty();
  bool secrets_changed = in.Headers || in.Environment || ((destination_changed || auth_changed) && had_ref);
  bool recording_only = in.RecordInputs && !destination_changed && !auth_changed && !secrets_changed &&
                        rec.Name == previous.Name && rec.Enabled == previous.Enabled &&
                        rec.DataProtection == previous.DataProtection;

  bool old_secret_loaded = false;
  bool has_new_secret = false;
  toolgateway::SecretConfig old_secret;
  normalizedSecrets next;
  if (secrets_changed) {
    std::optional<toolgateway::SecretConfig> resolved;
    if (deps_.Vault) {
      auto got = resolveToolSecret(r.context, *deps_.Vault, previous.CredentialRef);
      if (got) resolved = std::move(*got);
    } else if (previous.CredentialRef.empty()) {
      resolved = toolgateway::SecretConfig{};
    }
    if (!resolved) {
      bool replaced = (rec.Transport == domain::ToolTransportStreamableHTTP && in.Headers) ||
                      (rec.Transport == domain::ToolTransportStdio && in.Environment) || destination_changed;
      if (!replaced) {
        httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR",
                               "Unable to load integration credentials. Replace the stored credentials to recover "
                               "this integration.");
        return;
      }
    } else {
      old_secret = *resolved;
      old_secret_loaded = had_ref;
    }
    toolgateway::SecretConfig start;
    if (!destination_changed && !auth_changed && resolved) start = *resolved;
    if (in.Headers) start.Headers = *in.Headers;
    if (in.Environment) start.Environment = *in.Environment;
    if (rec.Transport == domain::ToolTransportStreamableHTTP) start.Environment.clear();
    if (rec.Transport == domain::ToolTransportStdio) start.Headers.clear();
    auto normalized = normalizeToolIntegrationSecrets(start.Headers, start.Environment);
    if (!normalized) {
      httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", normalized.error().message());
      return;
    }
    next = std::move(*normalized);
    rec.HeaderNames = names_or_none(next.Names.Headers);
    rec.EnvironmentNames = names_or_none(next.Names.Environment);
    has_new_secret = has_secret_names(rec);
  }
  if (rec.AuthMode == domain::ToolAuthModePerToken && has_secret_names(rec)) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", "Each-token sign-in cannot use shared credentials.");
    return;
  }
  if (!recording_only) rec.UpdatedAt = timex::now();
  if (auto st = validateToolIntegrationInput(rec); !st) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", st.error().message());
    return;
  }
  // A disabled integration may be changed even while its command is blocked.
  if (rec.Enabled && !requireLocalToolCommand(w, r, rec)) return;
  if (destination_changed || auth_changed) {
    if (deps_.CancelSignIns) deps_.CancelSignIns(rec.ID);
    if (auto st = deleteToolTokenSignInCredentials(r.context, rec.ID); !st) {
      httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to clear token tool sign-ins.");
      return;
    }
  }
  if (secrets_changed) {
    if (has_new_secret) {
      rec.CredentialRef = toolgateway::IntegrationCredentialRef(rec.ID);
      if (!deps_.Vault || !storeToolSecret(r.context, *deps_.Vault, rec.CredentialRef, next.Config)) {
        httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to save integration credentials.");
        return;
      }
    } else {
      rec.CredentialRef.clear();
    }
  }
  auto written = writeToolIntegrationWithAudit(
      r, "tool_integration.updated", rec,
      [&rec](const ctx::Context& c, toolstore::ToolIntegrationWriter& tx) { return tx.PutToolIntegration(c, rec); });
  if (!written) {
    if (secrets_changed && deps_.Vault) {
      if (old_secret_loaded) {
        (void)storeToolSecret(r.context, *deps_.Vault, previous.CredentialRef, old_secret);
      } else if (has_new_secret) {
        (void)deps_.Vault->Delete(r.context, rec.CredentialRef);
      }
    }
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to update the tool integration.");
    return;
  }
  if (!recording_only) deps_.Manager->ForgetIntegration(rec.ID);
  if (secrets_changed && !has_new_secret && had_ref && deps_.Vault) {
    if (auto st = deps_.Vault->Delete(r.context, previous.CredentialRef);
        !st && !credentials::IsNotFound(st.error())) {
      logging::warn("tool integration credential cleanup failed", {{"integrationId", rec.ID}});
    }
  }
  httpapi::writeJSON(w, 200, response_of(rec, blockedByTeam(rec)));
  if (!recording_only) notify();
}

void ToolIntegrationAPI::deleteToolIntegration(http::ResponseWriter& w, http::Request& r) {
  auto found = findToolIntegrationByID(w, r, r.path_value("id"));
  if (!found) return;
  const domain::ToolIntegration rec = *found;
  if (deps_.CancelSignIns) deps_.CancelSignIns(rec.ID);
  auto sign_ins = deps_.Store->ListToolTokenSignIns(r.context, "");
  if (!sign_ins) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to load token tool sign-ins.");
    return;
  }
  for (const auto& s : *sign_ins) {
    if (s.IntegrationID != rec.ID) continue;
    auto st = deps_.DeleteTokenSignIn ? deps_.DeleteTokenSignIn(r.context, s.IntegrationID, s.TokenID)
                                      : deps_.Store->DeleteToolTokenSignIn(r.context, s.IntegrationID, s.TokenID);
    if (!st) {
      httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to remove token tool credentials.");
      return;
    }
  }
  auto written = writeToolIntegrationWithAudit(
      r, "tool_integration.deleted", rec,
      [id = rec.ID](const ctx::Context& c, toolstore::ToolIntegrationWriter& tx) {
        return tx.DeleteToolIntegration(c, id);
      });
  if (!written) {
    httpapi::writeAPIError(w, &r, 500, "INTERNAL_ERROR", "Unable to remove the tool integration.");
    return;
  }
  deps_.Manager->ForgetIntegration(rec.ID);
  if (!rec.CredentialRef.empty() && deps_.Vault) {
    if (auto st = deps_.Vault->Delete(r.context, rec.CredentialRef); !st && !credentials::IsNotFound(st.error())) {
      logging::warn("deleted tool integration credential cleanup failed", {{"integrationId", rec.ID}});
    }
  }
  w.write_header(204);
  notify();
}

}  // namespace halyx::toolintegrationapi
