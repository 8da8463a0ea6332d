// A loopback stand-in for a decision model's evaluation endpoint
// ("…/systemone"): it answers every question it is sent with a well-formed
// evaluation, or with a queued reply, and records each request.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/errs/errs.h"
#include "internal/http/header.h"
#include "testing/loopback/loopback.h"

namespace halyx::testing {

struct EvaluationRequest {
  std::string path;
  http::Header header;
  std::string body;
};

struct EvaluationReply {
  int status = 200;
  std::string body;
  http::Header header;
};

class FakeSystemOne {
 public:
  FakeSystemOne() = default;
  FakeSystemOne(const FakeSystemOne&) = delete;
  FakeSystemOne& operator=(const FakeSystemOne&) = delete;

  std::string base_url() const { return server_.base_url(); }
  errs::Error error() const { return server_.error(); }

  // Answers the next evaluation with this reply instead of a computed one.
  void queue(EvaluationReply reply);
  // Computed answers are sent inside {"result": …}.
  void set_envelope(bool on);
  // Answers requests for this path (other than evaluations) with the body,
  // as the engine's own routes do, such as Ollama's loaded-model list
  // "/api/ps"; an empty body stops answering it.
  void set_route(std::string path, std::string body);
  // How many requests set_route's paths answered.
  size_t route_requests() const;
  std::vector<EvaluationRequest> requests() const;

 private:
  void handle(http::ResponseWriter& w, http::Request& r);

  mutable std::mutex mu_;
  std::deque<EvaluationReply> queued_;
  bool envelope_ = false;
  std::map<std::string, std::string> routes_;
  size_t routeHits_ = 0;
  std::vector<EvaluationRequest> seen_;
  // Last, so that it stops serving before the state above goes away.
  LoopbackServer server_{[this](http::ResponseWriter& w, http::Request& r) { handle(w, r); }};
};

// A well-formed evaluation of the questions in an evaluation body.
std::string evaluation_for(std::string_view body);

}  // namespace halyx::testing
