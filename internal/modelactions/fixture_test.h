// What the executor tests share: a loopback model-list server, providers on
// it, secrets, and the code and message of a failed action.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/credentials/credentials.h"
#include "internal/modelactions/executor.h"
#include "internal/modelactions/provider_lists.h"
#include "internal/modelactions/runner.h"
#include "internal/store/interfaces.h"
#include "testing/fakemodellist/fakemodellist.h"

namespace halyx::modelactions {

using halyx::testing::FakeModelList;
using halyx::testing::ModelListRoute;

// Whether anything, a dangling link included, stands at path.
inline bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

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

inline ModelListRoute raw(int status, std::string body) { return halyx::testing::raw_route(status, std::move(body)); }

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

// Stores a queued job of "model.<action>" and runs the action to its end.
inline errs::Status run_model_job(ActionRunner& runner, store::Store& st, const domain::Service& service,
                                  const std::string& id, const std::string& action, const std::string& model,
                                  const std::string& model_id) {
  ActionRequest r;
  r.Job = domain::Job{id, "model." + action, std::string(domain::JobStateQueued), 0, {}};
  EXPECT_TRUE(st.PutJob(ctx::background(), r.Job));
  r.Service = service;
  r.Action = action;
  r.Model = model;
  r.ModelID = model_id;
  return runner.Run(ctx::background(), r);
}

// A runtime's status answers, one per request in turn; the last one stays.
class ScriptedReadings {
 public:
  void set(std::vector<std::string> bodies, int status = 200) {
    std::lock_guard lock(mu_);
    bodies_ = std::move(bodies);
    next_ = 0;
    status_ = status;
  }
  void answer(http::ResponseWriter& w) {
    std::lock_guard lock(mu_);
    size_t i = std::min(next_++, bodies_.size() - 1);
    reply(w, status_, bodies_[i]);
  }

 private:
  std::mutex mu_;
  std::vector<std::string> bodies_{"{}"};
  size_t next_ = 0;
  int status_ = 200;
};

class ListsTest : public ::testing::Test {
 protected:
  FakeModelList fake;
  std::shared_ptr<LocalActionExecutor> executor = NewLocalActionExecutorWithOptions(nullptr, {});

  errs::Result<ProviderModelListResult> list(const domain::Provider& p, const std::string& secret = "") {
    return executor->ListProviderModels(ctx::background(), p, secret_of(secret));
  }
};

}  // namespace halyx::modelactions
