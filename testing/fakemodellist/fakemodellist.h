// A loopback stand-in for providers' model-list endpoints: per path (or per
// path and query, which wins) it lists models in the OpenAI shape or the
// TypeSafe shape, refuses while echoing the credential it received,
// redirects, answers HTML or raw text, never answers, or hands the request
// to a function of the test. Unknown paths answer 404. Every request is
// recorded.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/errs/errs.h"
#include "internal/http/header.h"
#include "testing/loopback/loopback.h"

namespace halyx::testing {

struct ModelListRoute {
  enum class Kind {
    // {"object":"list","data":[count models]}
    OpenAIList,
    // {"models":[count models]}
    TypeSafeList,
    // status with {"error":{"message":"Incorrect API key provided: <key>. …"}}
    RejectEchoingKey,
    // status with a Location header
    Redirect,
    // status with an HTML page
    HTML,
    // status with body as given
    Raw,
    // no answer until the client goes away
    Silent,
    // answered by handler
    Handler,
  };
  Kind kind = Kind::OpenAIList;
  int status = 200;
  int count = 0;
  std::string body;
  std::function<void(http::ResponseWriter&, http::Request&)> handler;
};

// A route answering status with body as given.
inline ModelListRoute raw_route(int status, std::string body) {
  ModelListRoute r;
  r.kind = ModelListRoute::Kind::Raw;
  r.status = status;
  r.body = std::move(body);
  return r;
}

struct ModelListRequest {
  std::string method;
  std::string path;
  std::string raw_query;
  http::Header header;
};

class FakeModelList {
 public:
  FakeModelList() = default;
  FakeModelList(const FakeModelList&) = delete;
  FakeModelList& operator=(const FakeModelList&) = delete;

  std::string base_url() const { return server_.base_url(); }
  errs::Error error() const { return server_.error(); }
  // A route for "<path>" or "<path>?<raw query>".
  void route(std::string path, ModelListRoute r);
  std::vector<ModelListRequest> requests() const;

 private:
  void handle(http::ResponseWriter& w, http::Request& r);

  mutable std::mutex mu_;
  std::map<std::string, ModelListRoute> routes_;
  std::vector<ModelListRequest> seen_;
  // Last, so that it stops serving before the state above goes away.
  LoopbackServer server_{[this](http::ResponseWriter& w, http::Request& r) { handle(w, r); }};
};

}  // namespace halyx::testing
