#include "testing/fakesystemone/fakesystemone.h"

#include <fmt/format.h>

#include "internal/jsontext/jsontext.h"
#include "internal/rawjson/rawjson.h"

namespace halyx::testing {

namespace {

std::string quoted(std::string_view s) {
  std::string out;
  jsontext::append_string(out, s);
  return out;
}

// Probabilities over names: the favourite 0.7, the rest sharing 0.3.
std::string probabilities(const std::vector<std::string>& names, size_t favourite) {
  std::string out = "{";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ",";
    double p = i == favourite ? 0.7 : 0.3 / static_cast<double>(names.size() - 1);
    out += quoted(names[i]) + ":" + jsontext::format_number(p);
  }
  return out + "}";
}

}  // namespace

std::string evaluation_for(std::string_view body) {
  auto doc = rawjson::parse(body);
  std::string model = "decider";
  std::string answers = "{";
  if (doc && doc->is_object()) {
    if (const auto* m = doc->find("model"); m && m->is_string()) model = m->text();
    if (const auto* questions = doc->find("questions"); questions && questions->is_object()) {
      bool first = true;
      for (const auto& q : questions->members()) {
        const auto* type = q.value.find("type");
        std::string t = type && type->is_string() ? type->text() : "";
        std::string answer;
        const auto* criteria = q.value.find("criteria");
        if (t == "choice" && criteria && criteria->is_object() && criteria->members().size() >= 2) {
          std::vector<std::string> names;
          for (const auto& c : criteria->members()) names.push_back(c.key);
          answer = "{\"type\":\"choice\",\"choice\":" + quoted(names[0]) + ",\"probabilities\":" +
                   probabilities(names, 0) + ",\"confidence\":0.5}";
        } else if (t == "score" && criteria && criteria->is_array() && criteria->items().size() >= 2) {
          std::vector<std::string> levels;
          for (size_t i = 0; i < criteria->items().size(); ++i) levels.push_back(std::to_string(i));
          answer = fmt::format("{{\"type\":\"score\",\"score\":{},\"probabilities\":{},\"confidence\":0.5}}",
                               levels.size() - 1, probabilities(levels, levels.size() - 1));
        } else {
          answer = "{\"type\":\"noul\",\"noul\":0.8}";
        }
        if (!first) answers += ",";
        first = false;
        answers += quoted(q.key) + ":" + answer;
      }
    }
  }
  answers += "}";
  return "{\"model\":" + quoted(model) + ",\"answers\":" + answers +
         ",\"usage\":{\"input_tokens\":21,\"output_tokens\":4}}";
}

void FakeSystemOne::queue(EvaluationReply reply) {
  std::lock_guard lock(mu_);
  queued_.push_back(std::move(reply));
}

void FakeSystemOne::set_envelope(bool on) {
  std::lock_guard lock(mu_);
  envelope_ = on;
}

void FakeSystemOne::set_route(std::string path, std::string body) {
  std::lock_guard lock(mu_);
  if (body.empty()) {
    routes_.erase(path);
  } else {
    routes_[std::move(path)] = std::move(body);
  }
}

size_t FakeSystemOne::route_requests() const {
  std::lock_guard lock(mu_);
  return routeHits_;
}

std::vector<EvaluationRequest> FakeSystemOne::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

void FakeSystemOne::handle(http::ResponseWriter& w, http::Request& r) {
  std::string body;
  if (auto b = http::read_all(*r.body)) body = std::move(*b);
  std::optional<EvaluationReply> reply;
  std::optional<std::string> routed;
  bool envelope = false;
  {
    std::lock_guard lock(mu_);
    if (auto route = routes_.find(r.path); route != routes_.end()) {
      routed = route->second;
      ++routeHits_;
    }
  }
  if (routed) {
    w.header().set("Content-Type", "application/json");
    w.write_header(200);
    (void)w.write(*routed);
    return;
  }
  {
    std::lock_guard lock(mu_);
    seen_.push_back({r.path, r.header, body});
    if (!queued_.empty()) {
      reply = std::move(queued_.front());
      queued_.pop_front();
    }
    envelope = envelope_;
  }
  if (!r.path.ends_with("/systemone")) {
    w.write_header(404);
    return;
  }
  if (!reply) {
    std::string evaluation = evaluation_for(body);
    reply = EvaluationReply{200, envelope ? "{\"result\":" + evaluation + "}" : evaluation,
                            http::Header{{"Content-Type", "application/json"}, {"ETag", "\"e1\""},
                                         {"X-Evaluation-Id", "ev-1"}}};
  }
  for (const auto& [name, value] : reply->header) w.header().add(name, value);
  w.write_header(reply->status);
  if (!reply->body.empty()) (void)w.write(reply->body);
}

}  // namespace halyx::testing
