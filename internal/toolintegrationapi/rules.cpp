#include <re2/re2.h>

#include <algorithm>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "internal/actionjobs/audit.h"
#include "internal/http/header.h"
#include "internal/textfmt/textfmt.h"
#include "internal/toolintegrationapi/toolintegration_api.h"

namespace halyx::toolintegrationapi {

namespace {

bool valid_args(const std::optional<std::vector<std::string>>& args) {
  if (!args) return true;
  return std::all_of(args->begin(), args->end(), [](const std::string& a) {
    return a.size() <= maxToolIntegrationArgBytes && a.find('\0') == std::string::npos;
  });
}

bool valid_remote_url(std::string_view url) {
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u) return false;
  std::string scheme = textfmt::ascii_lower(u->scheme());
  return (scheme == "http" || scheme == "https") && !u->encoded_host().empty() && !u->has_userinfo() &&
         !u->has_query() && !u->has_fragment();
}

size_t count(const std::optional<std::vector<std::string>>& names) { return names ? names->size() : 0; }

}  // namespace

bool validToolIntegrationID(std::string_view id) {
  static const re2::RE2 pattern("^[a-z][a-z0-9-]{1,47}$");
  return re2::RE2::FullMatch(id, pattern);
}

errs::Status validateToolIntegrationInput(const domain::ToolIntegration& in) {
  if (!validToolIntegrationID(in.ID)) {
    return errs::fail("Tool integration ID must use lowercase letters, numbers, and hyphens.");
  }
  if (in.Name.empty() || in.Name.size() > 100) {
    return errs::fail("Tool integration name is required and must be 100 characters or fewer.");
  }
  bool remote = in.Transport == domain::ToolTransportStreamableHTTP;
  if (!remote && in.Transport != domain::ToolTransportStdio) {
    return errs::fail("Tool integration transport is not supported.");
  }
  std::string_view mode = in.AuthMode.empty() ? domain::ToolAuthModeShared : std::string_view(in.AuthMode);
  if (mode != domain::ToolAuthModeShared && mode != domain::ToolAuthModePerToken) {
    return errs::fail("Tool integration authentication mode is not supported.");
  }
  if (mode == domain::ToolAuthModePerToken && !remote) {
    return errs::fail("Each-token sign-in is available only for remote tool integrations.");
  }
  if (count(in.Args) > maxToolIntegrationArgs) {
    return errs::fail("Tool integration supports at most 64 command arguments.");
  }
  if (!valid_args(in.Args)) return errs::fail("Tool integration command arguments are invalid.");
  if (remote) {
    if (!valid_remote_url(in.URL)) {
      return errs::fail(
          "Remote tool integration URL must be an http or https MCP endpoint without credentials, query "
          "parameters, or fragments.");
    }
    if (!in.Command.empty()) return errs::fail("Remote tool integrations cannot include a command.");
    if (count(in.EnvironmentNames) > 0) return errs::fail("Remote tool integrations cannot include environment values.");
    return {};
  }
  if (in.Command.empty() || in.Command.find('\0') != std::string::npos) {
    return errs::fail("Local tool integrations require a valid command.");
  }
  if (!in.URL.empty()) return errs::fail("Local tool integrations cannot include a URL.");
  if (count(in.HeaderNames) > 0) return errs::fail("Local tool integrations cannot include HTTP headers.");
  return {};
}

bool validToolHeaderName(std::string_view name) {
  if (name.empty()) return false;
  static constexpr std::string_view symbols = "!#$%&'*+-.^_`|~";
  for (char ch : name) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
              symbols.find(ch) != std::string_view::npos;
    if (!ok) return false;
  }
  // These belong to the gateway's own HTTP and MCP transport.
  std::string lower = textfmt::ascii_lower(name);
  static constexpr std::string_view reserved[] = {"host",           "upgrade",        "connection",
                                                  "content-length", "transfer-encoding", "mcp-name",
                                                  "mcp-method",     "mcp-session-id", "mcp-protocol-version"};
  if (std::find(std::begin(reserved), std::end(reserved), lower) != std::end(reserved)) return false;
  return !lower.starts_with("mcp-param-");
}

errs::Result<normalizedSecrets> normalizeToolIntegrationSecrets(
    const std::map<std::string, std::string>& headers, const std::map<std::string, std::string>& environment) {
  static const re2::RE2 env_name("^[A-Za-z_][A-Za-z0-9_]{0,127}$");
  normalizedSecrets out;
  size_t total = 0;
  for (const auto& [raw_name, value] : headers) {
    std::string name = http::canonical_key(textfmt::trim_space(raw_name));
    if (!validToolHeaderName(name) || textfmt::trim_space(value).empty() ||
        value.find_first_of("\r\n") != std::string::npos) {
      return errs::fail("Tool integration headers contain an invalid name or value.");
    }
    if (out.Config.Headers.contains(name)) return errs::fail("Tool integration headers contain duplicate names.");
    total += name.size() + value.size();
    out.Config.Headers.emplace(name, value);
    out.Names.Headers.push_back(name);
  }
  for (const auto& [raw_name, value] : environment) {
    std::string name = textfmt::trimmed(raw_name);
    if (!re2::RE2::FullMatch(name, env_name) || value.find('\0') != std::string::npos) {
      return errs::fail("Tool integration environment contains an invalid name or value.");
    }
    total += name.size() + value.size();
    out.Config.Environment[name] = value;
    out.Names.Environment.push_back(name);
  }
  if (total > maxToolSecretBytes) return errs::fail("Tool integration credentials are too large.");
  std::sort(out.Names.Headers.begin(), out.Names.Headers.end());
  std::sort(out.Names.Environment.begin(), out.Names.Environment.end());
  out.Names.Environment.erase(std::unique(out.Names.Environment.begin(), out.Names.Environment.end()),
                              out.Names.Environment.end());
  return out;
}

std::string generatedToolIntegrationID(std::string_view name) {
  std::string lower = textfmt::ascii_lower(textfmt::trim_space(name));
  std::string slug;
  // Bytes of a multi-byte character count as one character here: each
  // non-ASCII sequence adds at most one "-".
  for (size_t i = 0; i < lower.size() && slug.size() < 32;) {
    unsigned char ch = static_cast<unsigned char>(lower[i]);
    size_t len = ch < 0x80 ? 1 : ch >= 0xF0 ? 4 : ch >= 0xE0 ? 3 : ch >= 0xC0 ? 2 : 1;
    if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) {
      slug.push_back(static_cast<char>(ch));
    } else if (!slug.empty() && slug.back() != '-') {
      slug.push_back('-');
    }
    i += len;
  }
  auto first = slug.find_first_not_of('-');
  slug = first == std::string::npos ? "" : slug.substr(first, slug.find_last_not_of('-') - first + 1);
  if (slug.empty() || slug[0] < 'a' || slug[0] > 'z') slug = "tool";
  std::string uuid = actionjobs::new_uuid();
  return slug + "-" + uuid.substr(0, 8);
}

errs::Status storeToolSecret(const ctx::Context& c, credentials::Vault& vault, const std::string& ref,
                             const toolgateway::SecretConfig& config) {
  auto text = toolgateway::EncodeSecret(config);
  if (!text) return errs::fail(text.error());
  auto secret = credentials::NewSecret(*text);
  if (!secret) return errs::fail(secret.error());
  return vault.Store(c, ref, *secret);
}

errs::Result<toolgateway::SecretConfig> resolveToolSecret(const ctx::Context& c, credentials::Vault& vault,
                                                          const std::string& ref) {
  if (ref.empty()) return toolgateway::SecretConfig{};
  auto secret = vault.Resolve(c, ref);
  if (!secret) return errs::fail(secret.error());
  boost::system::error_code ec;
  auto v = boost::json::parse(secret->Value(), ec);
  if (ec || !v.is_object()) return errs::fail("integration credential is invalid");
  toolgateway::SecretConfig out;
  for (auto [key, dst] : {std::pair{"headers", &out.Headers}, std::pair{"environment", &out.Environment}}) {
    const auto* m = v.as_object().if_contains(key);
    if (m == nullptr || m->is_null()) continue;
    if (!m->is_object()) return errs::fail("integration credential is invalid");
    for (const auto& e : m->as_object()) {
      if (!e.value().is_string()) return errs::fail("integration credential is invalid");
      (*dst)[std::string(e.key())] = std::string(e.value().as_string());
    }
  }
  return out;
}

}  // namespace halyx::toolintegrationapi
