// The tool profile routes: named lists of tool access rules that many client
// API keys share. Local profiles ("tpf_…") live in the tool records and are
// edited here; managed ones ("tpm_…") come from the organisation's policy
// and are only read here.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/domain/domain.h"
#include "internal/errs/errs.h"
#include "internal/http/request.h"
#include "internal/http/response.h"
#include "internal/httpapi/route_registration.h"
#include "internal/toolstore/interfaces.h"

namespace halyx::toolprofileapi {

inline constexpr size_t maxToolProfiles = 64;
inline constexpr size_t maxToolProfileNameBytes = 128;

// "tpf_" or "tpm_" and 32 lower-case hex digits.
bool validToolProfileID(std::string_view id);

struct Deps {
  std::shared_ptr<toolstore::ToolGatewayStore> Store;
  std::shared_ptr<toolstore::ToolGatewayAuditTransactionWriter> Audit;
  // Every client API key.
  std::function<errs::Result<std::vector<domain::Token>>(const ctx::Context&)> ListTokens;
  // The profiles of the managed-settings policy in force now; may be empty.
  std::function<std::vector<domain::ToolProfile>()> ManagedProfiles;
  // Wakes the clients' tool-list streams; may be empty.
  std::function<void()> NotifyToolListChanged;
};

// A profile by id: managed ids only among the managed profiles, others in
// the store. Errors are store errors.
errs::Result<std::optional<domain::ToolProfile>> effectiveToolProfile(const Deps& deps, const ctx::Context& c,
                                                                      std::string_view id);

class ToolProfileAPI {
 public:
  explicit ToolProfileAPI(Deps deps) : deps_(std::move(deps)) {}

  void listToolProfiles(http::ResponseWriter& w, http::Request& r);
  void createToolProfile(http::ResponseWriter& w, http::Request& r);
  void getToolProfile(http::ResponseWriter& w, http::Request& r);
  void updateToolProfile(http::ResponseWriter& w, http::Request& r);
  void deleteToolProfile(http::ResponseWriter& w, http::Request& r);

 private:
  bool available(http::ResponseWriter& w, const http::Request& r);
  std::optional<domain::ToolProfile> findToolProfile(http::ResponseWriter& w, const http::Request& r);
  bool applyToolProfileInput(http::ResponseWriter& w, const http::Request& r, domain::ToolProfile& profile,
                             const std::optional<std::string>& name,
                             const std::optional<std::vector<domain::ToolAccessRule>>& tool_access);
  errs::Status writeToolGatewayAudit(const http::Request& r, std::string_view action, const domain::ToolProfile& p,
                                     toolstore::ToolIntegrationWriteFunc write);

  Deps deps_;
};

std::vector<httpapi::RouteRegistration> routes(std::shared_ptr<ToolProfileAPI> api);

}  // namespace halyx::toolprofileapi
