// What the executor tests share: a loopback model-list server, providers on
// it, secrets, and the code and message of a failed action.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "internal/credentials/credentials.h"
#include "internal/modelactions/executor.h"
#include "internal/modelactions/provider_lists.h"
#include "testing/fakemodellist/fakemodellist.h"

namespace halyx::modelactions {

using halyx::testing::FakeModelList;
using halyx::testing::ModelListRoute;

inline credentials::Secret secret_of(const std::string& value) {
  auto s = credentials::NewSecret(value);
  return s ? *s : credentials::Secret();
}

inline domain::Provider provider_on(const std::string& id, const std::string& kind, const std::string& base) {
  domain::Provider p;
  p.ID = id;
  p.Name = id;
  p.Kind = kind;
  p.BaseURL = base;
  p.Enabled = true;
  p.AutoProxyModels = true;
  return p;
}

inline ModelListRoute raw(int status, std::string body) {
  ModelListRoute r;
  r.kind = ModelListRoute::Kind::Raw;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// A JSON answer of a scripted server route.
inline void reply(http::ResponseWriter& w, int status, const std::string& body) {
  w.header().set("Content-Type", "application/json");
  w.write_header(status);
  (void)w.write(body);
}

// "CODE: message" of a failed action, to compare in one expectation.
inline std::string failure(const errs::Error& err) {
  ActionError e = actionErrorOf(err);
  return e.Code + ": " + e.Message;
}

template <class T>
std::string failure(const errs::Result<T>& r) {
  if (r) return "no failure";
  return failure(r.error());
}

inline std::vector<std::string> ids(const std::vector<domain::Model>& models) {
  std::vector<std::string> out;
  for (const auto& m : models) out.push_back(m.ID);
  return out;
}

inline const domain::Model* find_model(const std::vector<domain::Model>& models, std::string_view id) {
  for (const auto& m : models) {
    if (m.ID == id) return &m;
  }
  return nullptr;
}

class ListsTest : public ::testing::Test {
 protected:
  FakeModelList fake;
  std::shared_ptr<LocalActionExecutor> executor = NewLocalActionExecutorWithOptions(nullptr, {});

  errs::Result<ProviderModelListResult> list(const domain::Provider& p, const std::string& secret = "") {
    return executor->ListProviderModels(ctx::background(), p, secret_of(secret));
  }
};

}  // namespace halyx::modelactions
