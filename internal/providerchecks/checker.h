// Provider checks: whether a configured provider answers its model listing
// with the stored credential, told as a status and a message key, with the
// provider's own refusal text freed of every credential.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/credentials/credentials.h"
#include "internal/ctx/ctx.h"
#include "internal/domain/catalog.h"
#include "internal/domain/provider_check.h"
#include "internal/errs/errs.h"
#include "internal/providers/transport.h"

namespace halyx::providerchecks {

inline constexpr std::chrono::seconds providerCheckTimeout{5};
inline constexpr size_t maxProviderCheckBodyBytes = 1 << 20;
inline constexpr size_t maxProviderCheckDetailBytes = 32 * 1024;
inline constexpr size_t maxProviderCheckDetailRunes = 300;

inline constexpr std::string_view kOllamaDefaultBaseURL = "http://127.0.0.1:11434/v1";

// Every failure to build the listing request or to resolve a Bedrock
// credential is wrapped as this error.
inline const errs::Error& errProviderCheckRequest = errs::sentinel("provider check request");

class Checker {
 public:
  virtual ~Checker() = default;
  virtual domain::ProviderCheck Check(const ctx::Context& c, const domain::Provider& provider, bool credentialPresent,
                                      const credentials::Secret& secret) = 0;
};

// Builds the outgoing listing request; replaceable once before use.
using RequestBuilder = std::function<errs::Result<httpclient::Request>(std::string method, std::string url)>;
extern RequestBuilder newProviderCheckHTTPRequest;

class HTTPChecker : public Checker {
 public:
  explicit HTTPChecker(std::shared_ptr<httpclient::Doer> client) : client_(std::move(client)) {}
  // Never fails: every outcome is a status.
  domain::ProviderCheck Check(const ctx::Context& c, const domain::Provider& provider, bool credentialPresent,
                              const credentials::Secret& secret) override;

  errs::Result<httpclient::Response> getModels(const ctx::Context& c, const std::string& endpoint,
                                               const credentials::Secret& secret, const domain::Provider& provider);

 private:
  std::shared_ptr<httpclient::Doer> client_;
};

// A checker over a copy of client (a default client when null) that never
// follows redirects.
std::shared_ptr<HTTPChecker> New(std::shared_ptr<httpclient::Doer> client = nullptr);

void setProviderCheckAuth(httpclient::Request& request, std::string_view kind, const credentials::Secret& secret);
errs::Result<std::string> providerModelsEndpoint(const domain::Provider& provider);
errs::Result<std::string> joinProviderCheckURL(std::string_view base, std::string_view path);

struct ModelCount {
  int64_t count = 0;
  bool ok = false;
};
ModelCount decodeProviderCheckModelCount(http::Body& body);
ModelCount decodeTypeSafeModelCount(http::Body& body);

std::string decodeProviderCheckDetailForProvider(http::Body& body, const credentials::Secret& secret,
                                                 const domain::Provider& provider);
std::string decodeProviderCheckDetailRedacting(http::Body& body, const std::vector<std::string>& secrets);
// The redaction and shortening of a provider message (steps after decoding).
std::string redactProviderCheckDetail(std::string_view message, const std::vector<std::string>& secrets);

void providerCheckWithStatus(std::string_view status, domain::ProviderCheck& result);
void providerCheckWithError(const errs::Error& err, domain::ProviderCheck& result);

}  // namespace halyx::providerchecks
