// A loopback stand-in for the CLI proxy's management API: it checks the
// management key as a bearer token (401 otherwise) and answers sign-in
// starts, sign-in status polls, pasted callbacks, the account list with
// each account's models, status changes and deletions from a scripted
// state. Every request is recorded.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/errs/errs.h"
#include "testing/loopback/loopback.h"

namespace halyx::testing {

struct FakeProxyAccount {
  std::string name;
  std::string provider = "claude";
  bool disabled = false;
  std::vector<std::string> models;
};

struct FakeProxyRequest {
  std::string method;
  std::string path;
  std::string query;
  std::string body;
};

class FakeCLIProxy {
 public:
  explicit FakeCLIProxy(std::string management_key);
  FakeCLIProxy(const FakeCLIProxy&) = delete;
  FakeCLIProxy& operator=(const FakeCLIProxy&) = delete;

  std::string base_url() const { return server_.base_url(); }
  errs::Error error() const { return server_.error(); }

  void add_account(FakeProxyAccount a);
  // What get-auth-status answers for a sign-in state ("wait" when unset).
  void set_login_status(const std::string& state, std::string status, std::string error = "");
  // The status of the oauth-callback answer (200 by default).
  void set_callback_status(int status);
  std::vector<FakeProxyRequest> requests() const;
  std::vector<FakeProxyAccount> accounts() const;

 private:
  void handle(http::ResponseWriter& w, http::Request& r);

  std::string key_;
  mutable std::mutex mu_;
  std::vector<FakeProxyAccount> accounts_;
  std::map<std::string, std::pair<std::string, std::string>> logins_;
  int callbackStatus_ = 200;
  int started_ = 0;
  std::vector<FakeProxyRequest> seen_;
  // Last: destroyed first, so no handler runs into a member being destroyed.
  LoopbackServer server_;
};

}  // namespace halyx::testing
