// A loopback stand-in for the local image engine's job API under
// "/sdcpp/v1/": model files with a refresh, the loaded recipe, scripted job
// states with previews, refusals by status, and a log of every request.
#pragma once

#include <chrono>
#include <condition_variable>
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

struct EngineFile {
  std::string id;
  std::string root;
  std::string relative_path;
};

// One answer to a job poll.
struct EngineJobState {
  std::string status = "running";
  int64_t created_ms = 0;
  // A preview image of this step (none when the image is empty).
  int preview_step = 0;
  int preview_total = 0;
  std::string preview_image;
  // The finished images (with "completed").
  std::string output_format = "png";
  std::vector<std::string> images;
  // Written as each image's "generation_info"."seed" when not empty (as text).
  std::string seed;
  int sample_steps = 0;
  // Sent verbatim instead of the fields above when not empty.
  std::string raw;
};

struct EngineRequest {
  std::string method;
  std::string path;
  std::string body;
};

class FakeImageEngine {
 public:
  FakeImageEngine() = default;
  FakeImageEngine(const FakeImageEngine&) = delete;
  FakeImageEngine& operator=(const FakeImageEngine&) = delete;

  // "http://127.0.0.1:<port>"; empty when listening failed.
  std::string base_url() const { return server_.base_url(); }
  errs::Error error() const { return server_.error(); }

  // What the model-file listing shows, before and after a refresh.
  void set_files(std::vector<EngineFile> files);
  void set_files_after_refresh(std::vector<EngineFile> files);
  // The engine's current state, recipe and slot-to-file map.
  void set_loaded(std::string state, std::string recipe, std::map<std::string, std::string> models);
  // Status answered to load requests (200 loads the requested files).
  void set_load_status(int status);
  // Status answered to unload requests (200 empties the engine).
  void set_unload_status(int status);
  // Status and job id answered to submissions.
  void set_submit(int status, std::string job_id = "job-1");
  // Answers to job polls in order; the last one repeats.
  void script_job(std::vector<EngineJobState> states);

  std::vector<EngineRequest> requests() const;
  // How many requests had this method and path.
  size_t count(std::string_view method, std::string_view path) const;
  // Waits until count(method, path) reaches n or the timeout passes.
  bool wait_count(std::string_view method, std::string_view path, size_t n, std::chrono::milliseconds timeout) const;

 private:
  void handle(http::ResponseWriter& w, http::Request& r);
  std::string job_json(const EngineJobState& s) const;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<EngineFile> files_;
  std::optional<std::vector<EngineFile>> files_after_refresh_;
  std::string state_ = "idle", recipe_;
  std::map<std::string, std::string> models_;
  int load_status_ = 200;
  int unload_status_ = 200;
  int submit_status_ = 200;
  std::string job_id_ = "job-1";
  std::deque<EngineJobState> job_script_;
  EngineJobState last_state_;
  std::vector<EngineRequest> seen_;

  // Last, so that it stops serving before the state above goes away.
  LoopbackServer server_{[this](http::ResponseWriter& w, http::Request& r) { handle(w, r); }};
};

}  // namespace halyx::testing
