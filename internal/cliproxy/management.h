// The client of the CLI proxy's management API: OAuth sign-ins of the
// coding-agent accounts, the signed-in accounts with their state and quota
// signals, the models an account may use, and enabling, disabling or deleting
// accounts. Every call is bounded by the caller's context; a reply is decoded
// from at most 1 MiB and at most 1 MiB is drained before it is closed.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/credentials/credentials.h"
#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/httpclient/client.h"
#include "internal/timex/timex.h"

namespace halyx::cliproxy {

inline constexpr size_t managementResponseMaxBytes = 1'048'576;

inline const errs::Error& ErrLoginNotPending = errs::sentinel("account sign-in is not waiting for a callback");
inline const errs::Error& ErrAccountNotFound = errs::sentinel("account was not found");

struct Login {
  std::string URL;
  std::string State;
};

// "pending", "ok" or "error".
using LoginStatus = std::string;

struct LoginCallback {
  std::string State;
  std::string Code;
  std::string Error;
};

// "active", "disabled", "limited" or "error".
using AccountStatus = std::string;

struct QuotaObservation {
  timex::Time ObservedAt;
  std::map<std::string, std::string> Signals;
  bool empty() const { return ObservedAt.is_zero() && Signals.empty(); }
};

struct Account {
  std::string ID;
  // "claude", "codex", "antigravity", another lower-case word, or "unknown".
  std::string Provider;
  std::string Label;
  AccountStatus Status;
  // When a limited account may be used again; zero otherwise.
  timex::Time RetryAt;
  QuotaObservation Quota;

  bool ServesModels() const { return Status == "active"; }
};

struct LoginPoll {
  LoginStatus Status;
  // The proxy's error text for "error"; empty otherwise.
  std::string Message;
};

class ManagementClient {
 public:
  // A null client becomes a plain HTTP client.
  ManagementClient(std::string_view base_url, credentials::Secret secret,
                   std::shared_ptr<httpclient::Doer> client = nullptr);

  errs::Result<Login> StartLogin(const ctx::Context& c, std::string_view provider) const;
  errs::Result<LoginPoll> PollLogin(const ctx::Context& c, std::string_view state) const;
  errs::Status SubmitLoginCallback(const ctx::Context& c, const LoginCallback& callback) const;
  errs::Result<std::vector<Account>> ListAccounts(const ctx::Context& c) const;
  errs::Result<std::vector<std::string>> AccountModels(const ctx::Context& c, std::string_view name) const;
  errs::Status SetAccountDisabled(const ctx::Context& c, std::string_view name, bool disabled) const;
  errs::Status DeleteAccount(const ctx::Context& c, std::string_view name) const;

  // The clock of the limited/error decision (the system clock by default).
  void SetClock(std::shared_ptr<timex::Clock> clock) { clock_ = std::move(clock); }

 private:
  errs::Result<httpclient::Request> newRequest(std::string_view method, std::string_view path,
                                               std::string_view query) const;
  errs::Result<boost::json::value> getJSON(const ctx::Context& c, std::string_view path, std::string_view query) const;
  errs::Result<httpclient::Response> sendJSON(const ctx::Context& c, std::string_view method, std::string_view path,
                                              const boost::json::value& body) const;

  std::string baseURL_;
  credentials::Secret secret_;
  std::shared_ptr<httpclient::Doer> client_;
  std::shared_ptr<timex::Clock> clock_;
};

std::shared_ptr<ManagementClient> NewManagementClient(std::string_view base_url, credentials::Secret secret,
                                                      std::shared_ptr<httpclient::Doer> client = nullptr);

// The entries of a parsed auth-files reply (an object with "files", or a bare
// list; null has none).
errs::Result<std::vector<boost::json::value>> decodeAccountEntries(const boost::json::value& reply);
// The account of one entry; nullopt for an entry with a blank name. now
// decides whether a retry time lies in the future.
errs::Result<std::optional<Account>> accountFromEntry(const boost::json::value& entry, timex::Time now);
// "antigravity", "claude", "codex" or empty for one hint.
std::string accountProviderForHint(std::string_view hint);

}  // namespace halyx::cliproxy
