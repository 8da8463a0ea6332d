// A loopback stand-in for providers' model-list endpoints: per path it lists
// models in the OpenAI shape or the TypeSafe shape, refuses while echoing
// the credential it received, redirects, answers HTML or raw text, or never
// answers. Unknown paths answer 404. Every request is recorded.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/errs/errs.h"
#include "internal/http/header.h"
#include "internal/httpserver/server.h"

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
  };
  Kind kind = Kind::OpenAIList;
  int status = 200;
  int count = 0;
  std::string body;
};

struct ModelListRequest {
  std::string method;
  std::string path;
  http::Header header;
};

class FakeModelList {
 public:
  FakeModelList();
  ~FakeModelList();
  FakeModelList(const FakeModelList&) = delete;
  FakeModelList& operator=(const FakeModelList&) = delete;

  std::string base_url() const { return base_url_; }
  errs::Error error() const { return error_; }
  void route(std::string path, ModelListRoute r);
  std::vector<ModelListRequest> requests() const;

 private:
  void handle(http::ResponseWriter& w, http::Request& r);

  mutable std::mutex mu_;
  std::map<std::string, ModelListRoute> routes_;
  std::vector<ModelListRequest> seen_;
  std::unique_ptr<httpserver::Server> server_;
  std::string base_url_;
  errs::Error error_;
  std::thread serve_;
};

}  // namespace halyx::testing
