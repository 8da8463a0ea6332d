#include "testing/fakeimageengine/fakeimageengine.h"

#include "internal/jsontext/jsontext.h"
#include "internal/rawjson/rawjson.h"

namespace halyx::testing {

namespace {

std::string quoted(std::string_view s) {
  std::string out;
  jsontext::append_string(out, s);
  return out;
}

void reply(http::ResponseWriter& w, int status, std::string_view body) {
  w.header().set("Content-Type", "application/json");
  w.write_header(status);
  if (!body.empty()) (void)w.write(body);
}

}  // namespace

void FakeImageEngine::set_files(std::vector<EngineFile> files) {
  std::lock_guard lock(mu_);
  files_ = std::move(files);
}

void FakeImageEngine::set_unload_status(int status) {
  std::lock_guard lock(mu_);
  unload_status_ = status;
}

void FakeImageEngine::set_files_after_refresh(std::vector<EngineFile> files) {
  std::lock_guard lock(mu_);
  files_after_refresh_ = std::move(files);
}

void FakeImageEngine::set_loaded(std::string state, std::string recipe, std::map<std::string, std::string> models) {
  std::lock_guard lock(mu_);
  state_ = std::move(state);
  recipe_ = std::move(recipe);
  models_ = std::move(models);
}

void FakeImageEngine::set_load_status(int status) {
  std::lock_guard lock(mu_);
  load_status_ = status;
}

void FakeImageEngine::set_submit(int status, std::string job_id) {
  std::lock_guard lock(mu_);
  submit_status_ = status;
  job_id_ = std::move(job_id);
}

void FakeImageEngine::script_job(std::vector<EngineJobState> states) {
  std::lock_guard lock(mu_);
  job_script_.assign(states.begin(), states.end());
}

std::vector<EngineRequest> FakeImageEngine::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

size_t FakeImageEngine::count(std::string_view method, std::string_view path) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& r : seen_)
    if (r.method == method && r.path == path) ++n;
  return n;
}

bool FakeImageEngine::wait_count(std::string_view method, std::string_view path, size_t n,
                                 std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    size_t k = 0;
    for (const auto& r : seen_)
      if (r.method == method && r.path == path) ++k;
    return k >= n;
  });
}

std::string FakeImageEngine::job_json(const EngineJobState& s) const {
  if (!s.raw.empty()) return s.raw;
  std::string out = "{\"status\":" + quoted(s.status) + ",\"created\":" + std::to_string(s.created_ms);
  if (!s.preview_image.empty())
    out += ",\"preview\":{\"step\":" + std::to_string(s.preview_step) + ",\"total_steps\":" +
           std::to_string(s.preview_total) + ",\"b64_json\":" + quoted(s.preview_image) + "}";
  if (s.status == "completed") {
    out += ",\"result\":{\"output_format\":" + quoted(s.output_format) + ",\"images\":[";
    for (size_t i = 0; i < s.images.size(); ++i) {
      if (i) out += ",";
      out += "{\"b64_json\":" + quoted(s.images[i]) + ",\"generation_info\":{\"seed\":" + quoted(s.seed) +
             ",\"sample_params\":{\"sample_steps\":" + std::to_string(s.sample_steps) + "}}}";
    }
    out += "]}";
  }
  return out + "}";
}

void FakeImageEngine::handle(http::ResponseWriter& w, http::Request& r) {
  std::string body;
  if (auto b = http::read_all(*r.body)) body = std::move(*b);
  std::unique_lock lock(mu_);
  seen_.push_back({r.method, r.path, body});
  cv_.notify_all();
  const std::string prefix = "/sdcpp/v1";
  std::string path = r.path.starts_with(prefix) ? r.path.substr(prefix.size()) : "";

  if (r.method == "GET" && path == "/model-files") {
    std::string out = "{\"files\":[";
    for (size_t i = 0; i < files_.size(); ++i) {
      if (i) out += ",";
      out += "{\"id\":" + quoted(files_[i].id) + ",\"root\":" + quoted(files_[i].root) +
             ",\"relative_path\":" + quoted(files_[i].relative_path) + "}";
    }
    out += "]}";
    lock.unlock();
    return reply(w, 200, out);
  }
  if (r.method == "POST" && path == "/models/refresh") {
    if (files_after_refresh_) files_ = *files_after_refresh_;
    lock.unlock();
    return reply(w, 200, "{}");
  }
  if (r.method == "GET" && path == "/models/status") {
    std::string out = "{\"state\":" + quoted(state_) + ",\"recipe\":" + quoted(recipe_) + ",\"models\":{";
    bool first = true;
    for (const auto& [slot, id] : models_) {
      if (!first) out += ",";
      first = false;
      out += quoted(slot) + ":" + quoted(id);
    }
    out += "}}";
    lock.unlock();
    return reply(w, 200, out);
  }
  if (r.method == "POST" && path == "/models/unload") {
    int status = unload_status_;
    if (status == 200) {
      state_ = "empty";
      recipe_.clear();
      models_.clear();
    }
    lock.unlock();
    return reply(w, status, status == 200 ? "{}" : R"({"error":"busy"})");
  }
  if (r.method == "POST" && path == "/models/load") {
    int status = load_status_;
    if (status == 200) {
      auto doc = rawjson::parse(body);
      if (!doc || !doc->is_object()) {
        lock.unlock();
        return reply(w, 400, R"({"error":"bad load request"})");
      }
      state_ = "ready";
      recipe_ = doc->find("recipe") ? doc->find("recipe")->text() : "";
      models_.clear();
      if (const auto* models = doc->find("models"))
        for (const auto& m : models->members()) models_[m.key] = m.value.text();
    }
    lock.unlock();
    return reply(w, status, status == 200 ? R"({"state":"ready"})" : R"({"error":"busy"})");
  }
  if (r.method == "POST" && path == "/img_gen") {
    int status = submit_status_;
    std::string out = status == 200 ? "{\"id\":" + quoted(job_id_) + "}" : R"({"error":"refused"})";
    lock.unlock();
    return reply(w, status, out);
  }
  if (path.starts_with("/jobs/")) {
    std::string rest = path.substr(6);
    if (r.method == "POST" && rest.ends_with("/cancel")) {
      lock.unlock();
      return reply(w, 200, R"({"status":"cancelled"})");
    }
    if (r.method == "GET") {
      if (!job_script_.empty()) {
        last_state_ = job_script_.front();
        job_script_.pop_front();
      }
      std::string out = job_json(last_state_);
      lock.unlock();
      return reply(w, 200, out);
    }
  }
  lock.unlock();
  reply(w, 404, R"({"error":"not found"})");
}

}  // namespace halyx::testing
