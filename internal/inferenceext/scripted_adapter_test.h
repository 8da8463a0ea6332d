// A provider adapter for tests of the road's extensions: answers every call
// with a fixed status and body and records what it was sent.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/http/body.h"
#include "internal/providers/adapter.h"

namespace halyx::inferenceext::testing {

class ScriptedAdapter : public providers::Adapter {
 public:
  explicit ScriptedAdapter(std::string kind) : kind_(std::move(kind)) {}
  errs::Result<providers::Response> Invoke(const ctx::Context&, const credentials::Secret&,
                                           const providers::Request& request) override {
    seen.push_back(request);
    providers::Response r;
    r.StatusCode = status;
    r.Headers.set("Content-Type", "application/json");
    r.Body = http::string_body(body);
    return r;
  }
  domain::ProviderKind Kind() const override { return kind_; }
  bool RequiresCredential() const override { return false; }
  bool SupportsEndpoint(std::string_view) const override { return true; }
  int status = 200;
  std::string body = R"({"id":"chatcmpl-1","choices":[]})";
  std::vector<providers::Request> seen;

 private:
  std::string kind_;
};

}  // namespace halyx::inferenceext::testing
