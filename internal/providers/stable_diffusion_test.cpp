// The image adapter against a loopback fake of the local image engine.
#include "internal/providers/stable_diffusion.h"

#include <thread>

#include <gtest/gtest.h>

#include "internal/providers/adapters.h"
#include "testing/fakeimageengine/fakeimageengine.h"
#include "testing/imagefixtures/imagefixtures.h"

namespace halyx::providers {
namespace stable_diffusion_test {

using halyx::testing::EngineFile;
using halyx::testing::EngineJobState;
using halyx::testing::FakeImageEngine;
using namespace std::chrono_literals;

const std::map<std::string, std::string> kKleinFiles = {{"diffusion_model", "f1"}, {"llm", "f2"}, {"vae", "f3"}};

std::vector<EngineFile> klein_files(bool complete = true) {
  std::vector<EngineFile> files = {
      {"f1", "/models", "diffusion_models/flux3-image-klein-Q4_K.gguf"},
      {"f2", "/models", "text_encoders/Qwen3VL-4B-Instruct-Q4_K_M.gguf"},
      {"x9", "/other", "vae/flux2-vae.safetensors"},
  };
  if (complete) files.push_back({"f3", "/models", "vae/flux2-vae.safetensors"});
  return files;
}

EngineJobState running(int step = 0, int total = 0, std::string preview = "") {
  EngineJobState s;
  s.status = "running";
  s.preview_step = step;
  s.preview_total = total;
  s.preview_image = std::move(preview);
  return s;
}

EngineJobState completed(std::vector<std::string> images, std::string seed = "42", int steps = 8) {
  EngineJobState s;
  s.status = "completed";
  s.created_ms = 1700000000123;
  s.images = std::move(images);
  s.seed = std::move(seed);
  s.sample_steps = steps;
  return s;
}

struct Fixture {
  FakeImageEngine engine;
  std::shared_ptr<stableDiffusionAdapter> adapter = NewStableDiffusionAdapter(nullptr);

  Fixture() {
    adapter->set_poll_interval(2ms);
    engine.set_files(klein_files());
    engine.set_loaded("ready", "flux3-klein", kKleinFiles);
  }

  Request generation(std::string body, std::string base = "") {
    Request r;
    r.Endpoint = "openai.images";
    r.Provider.ID = "images";
    r.Provider.Kind = "images";
    r.Provider.BaseURL = base.empty() ? engine.base_url() + "/v1" : base;
    r.Model.ID = "images/flux-3-image-klein-q4";
    r.Model.ProviderID = "images";
    r.Model.Metadata["upstreamModelId"] = "images/flux-3-image-klein-q4";
    r.Body = std::move(body);
    return r;
  }

  errs::Result<Response> invoke(const Request& r, const ctx::Context& c = ctx::background()) {
    return adapter->Invoke(c, credentials::Secret(), r);
  }
};

std::string body_of(Response& r) {
  auto all = http::read_all(*r.Body);
  (void)r.Body->close();
  return all ? *all : "read error: " + all.error().message();
}

struct Refusal {
  int status;
  std::string body;
};

Refusal refusal(errs::Result<Response> r) {
  if (!r) return {0, "error: " + r.error().message()};
  return {r->StatusCode, body_of(*r)};
}

std::string error_body(std::string code, std::string type, std::string message, std::string param) {
  return R"({"error":{"code":")" + code + R"(","type":")" + type + R"(","message":")" + message +
         R"(","param":")" + param + R"("}})";
}

TEST(LocalImages, ReadyEngineGeneratesWithoutLoading) {
  Fixture f;
  f.engine.script_job({running(), completed({"aW1nMQ==", "aW1nMg=="})});
  auto resp = f.invoke(f.generation(R"({"prompt":"a fox","size":"512x512","n":2,"seed":9})"));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->StatusCode, 200);
  EXPECT_EQ(resp->Headers.get("Content-Type"), "application/json");
  EXPECT_EQ(body_of(*resp),
            R"({"created":1700000000,"data":[{"b64_json":"aW1nMQ==","seed":"42","steps":8},{"b64_json":"aW1nMg==","seed":"42","steps":8}],"output_format":"png"})");
  EXPECT_EQ(f.engine.count("POST", "/sdcpp/v1/models/load"), 0u);
  EXPECT_EQ(f.engine.count("POST", "/sdcpp/v1/models/refresh"), 0u);
  EXPECT_EQ(f.engine.count("GET", "/sdcpp/v1/jobs/job-1"), 2u);
  EXPECT_EQ(f.engine.count("POST", "/sdcpp/v1/jobs/job-1/cancel"), 0u);
  for (const auto& r : f.engine.requests()) {
    if (r.path == "/sdcpp/v1/img_gen") {
      EXPECT_EQ(r.body,
                R"({"batch_count":2,"embed_image_metadata":false,"height":512,"prompt":"a fox","sample_params":{"guidance":{"txt_cfg":1},"sample_method":"euler","sample_steps":8},"seed":9,"width":512})");
    }
  }
}

TEST(LocalImages, LoadsTheBundleAfterOneRefresh) {
  Fixture f;
  f.engine.set_files(klein_files(false));
  f.engine.set_files_after_refresh(klein_files());
  f.engine.set_loaded("ready", "other-recipe", {{"diffusion_model", "zz"}});
  f.engine.script_job({completed({"aW1n"})});
  auto resp = f.invoke(f.generation(R"({"prompt":"p"})"));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->StatusCode, 200) << body_of(*resp);
  EXPECT_EQ(f.engine.count("POST", "/sdcpp/v1/models/refresh"), 1u);
  for (const auto& r : f.engine.requests()) {
    if (r.path == "/sdcpp/v1/models/load") {
      EXPECT_EQ(r.body, R"({"recipe":"flux3-klein","models":{"diffusion_model":"f1","llm":"f2","vae":"f3"}})");
    }
  }
  EXPECT_EQ(f.engine.count("POST", "/sdcpp/v1/models/load"), 1u);
}

TEST(LocalImages, SetupRefusals) {
  const std::string unavailable = error_body(
      "IMAGE_RUNTIME_UNAVAILABLE", "server_error",
      "Local images could not load this model. Prepare it again or restart local images.", "model");
  const std::string busy_model =
      error_body("IMAGE_QUEUE_FULL", "invalid_request_error",
                 "Local images are busy with another model. Try again when it finishes.", "");
  {
    Fixture f;  // a file that a refresh does not bring back
    f.engine.set_files(klein_files(false));
    auto r = refusal(f.invoke(f.generation(R"({"prompt":"p"})")));
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body, unavailable);
    EXPECT_EQ(f.engine.count("POST", "/sdcpp/v1/models/refresh"), 1u);
    EXPECT_EQ(f.engine.count("POST", "/sdcpp/v1/img_gen"), 0u);
  }
  struct LoadCase {
    int engine_status, status;
    std::string body;
  } loads[] = {{503, 429, busy_model}, {409, 429, busy_model}, {500, 502, unavailable}};
  for (const auto& c : loads) {
    Fixture f;
    f.engine.set_loaded("idle", "", {});
    f.engine.set_load_status(c.engine_status);
    auto resp = f.invoke(f.generation(R"({"prompt":"p"})"));
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->Headers.get("Retry-After"), c.status == 429 ? "5" : "") << c.engine_status;
    EXPECT_EQ(resp->StatusCode, c.status) << c.engine_status;
    EXPECT_EQ(body_of(*resp), c.body) << c.engine_status;
  }
  struct SubmitCase {
    int engine_status;
    std::string id;
    int status;
    std::string message;
  } submits[] = {
      {429, "job-1", 429, "Local images are busy. Try again shortly."},
      {500, "job-1", 502, "Local images could not start this generation."},
      {200, "no such/job", 502, "Local images returned an invalid response."},
      {200, std::string(129, 'a'), 502, "Local images returned an invalid response."},
  };
  for (const auto& c : submits) {
    Fixture f;
    f.engine.set_submit(c.engine_status, c.id);
    auto r = refusal(f.invoke(f.generation(R"({"prompt":"p"})")));
    EXPECT_EQ(r.status, c.status) << c.engine_status;
    EXPECT_NE(r.body.find(c.message), std::string::npos) << r.body;
  }
}

TEST(LocalImages, RequestAndAddressRefusals) {
  Fixture f;
  auto port = f.engine.base_url().substr(std::string("http://127.0.0.1:").size());
  struct Case {
    std::string name;
    Request request;
    int status;
    std::string body;
  };
  auto upstream_path = f.generation(R"({"prompt":"p"})");
  upstream_path.UpstreamPath = "/images/generations";
  auto edit_only_generation = f.generation("");
  edit_only_generation.Model.Metadata["upstreamModelId"] = "images/ernie-image-turbo-q4";
  edit_only_generation.UpstreamPath = "/images/edits";
  edit_only_generation.ContentType = halyx::testing::multipart_content_type();
  auto unknown = f.generation(R"({"prompt":"p"})");
  unknown.Model.ID = "images/none";
  unknown.Model.Metadata["upstreamModelId"] = "images/none";
  const std::string setup = error_body("IMAGE_RUNTIME_UNAVAILABLE", "invalid_request_error",
                                       "Check this machine's local image setup.", "model");
  Case cases[] = {
      {"generation path", upstream_path, 400,
       error_body("IMAGE_OPERATION_UNSUPPORTED", "invalid_request_error",
                  "This local model supports image generation and edits only.", "")},
      {"edit on a generation-only bundle", edit_only_generation, 400,
       error_body("IMAGE_OPERATION_UNSUPPORTED", "invalid_request_error",
                  "This local model creates images only. Choose a model that accepts input images.", "model")},
      {"unknown model", unknown, 400,
       error_body("INVALID_REQUEST", "invalid_request_error", "This image model is not a supported local model.",
                  "model")},
      {"bad setting", f.generation(R"({"prompt":"p","size":"1000x1000"})"), 400,
       error_body("INVALID_REQUEST", "invalid_request_error", "This image setting is invalid or unsupported.",
                  "size")},
      {"https", f.generation(R"({"prompt":"p"})", "https://127.0.0.1:" + port), 400, setup},
      {"ipv6 loopback", f.generation(R"({"prompt":"p"})", "http://[::1]:" + port), 400, setup},
      {"other host", f.generation(R"({"prompt":"p"})", "http://images.local:" + port), 400, setup},
      {"other path", f.generation(R"({"prompt":"p"})", "http://localhost:" + port + "/api"), 400, setup},
      {"user info", f.generation(R"({"prompt":"p"})", "http://u:p@127.0.0.1:" + port), 400, setup},
  };
  for (auto& c : cases) {
    auto r = refusal(f.invoke(c.request));
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
  EXPECT_TRUE(f.engine.requests().empty());

  auto no_base = f.generation(R"({"prompt":"p"})");
  no_base.Provider.BaseURL.clear();
  auto err = f.invoke(no_base);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "provider base URL is required for local compatibility provider images");
}

TEST(LocalImages, JobOutcomes) {
  auto raw_completed = [](std::string images) {
    EngineJobState s;
    s.raw = R"({"status":"completed","created":5000,"result":{"output_format":"png","images":)" + images + "}}";
    return s;
  };
  EngineJobState failed;
  failed.status = "failed";
  EngineJobState odd;
  odd.status = "paused";
  auto webp = completed({"aW1n"});
  webp.output_format = "webp";
  struct Case {
    std::string name;
    EngineJobState state;
    int status;
    std::string body;
  } cases[] = {
      {"failed", failed, 502, "Local images could not finish this generation."},
      {"unknown state", odd, 502, "Local images returned an invalid response."},
      {"five images", completed({"a", "b", "c", "d", "e"}), 502, "Local images returned no usable image."},
      {"format", webp, 502, "Local images returned an invalid image format."},
      {"empty image", completed({"aW1n", ""}), 502, "Local images returned an empty image."},
      {"seed as a number", raw_completed(R"([{"b64_json":"aW1n","generation_info":{"seed":7}}])"), 200,
       R"({"created":5,"data":[{"b64_json":"aW1n"}],"output_format":"png"})"},
      {"seed not decimal, no steps", completed({"aW1n"}, "0x1f", 0), 200,
       R"({"created":1700000000,"data":[{"b64_json":"aW1n"}],"output_format":"png"})"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.engine.script_job({c.state});
    auto r = refusal(f.invoke(f.generation(R"({"prompt":"p"})")));
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_NE(r.body.find(c.body), std::string::npos) << c.name << ": " << r.body;
    EXPECT_EQ(f.engine.count("POST", "/sdcpp/v1/jobs/job-1/cancel"), 0u) << c.name;
  }
}

TEST(LocalImages, AnEndedWaitCancelsTheJob) {
  Fixture f;
  f.engine.script_job({running()});
  auto [c, cancel] = ctx::with_cancel(ctx::background());
  // The caller goes away once the job is being waited on.
  std::thread caller([&f, cancel = cancel] {
    (void)f.engine.wait_count("GET", "/sdcpp/v1/jobs/job-1", 1, 10s);
    cancel();
  });
  auto resp = f.invoke(f.generation(R"({"prompt":"p"})"), c);
  caller.join();
  ASSERT_FALSE(resp);
  // The caller may leave while a poll is in flight or between polls.
  EXPECT_TRUE(errs::is(resp.error(), ctx::ErrCanceled) ||
              resp.error().message() == "local image generation was interrupted")
      << resp.error().message();
  EXPECT_EQ(f.engine.count("POST", "/sdcpp/v1/jobs/job-1/cancel"), 1u);
}

TEST(LocalImages, EditSendsThePicturesAsReferences) {
  Fixture f;
  f.engine.script_job({completed({"aW1n"})});
  auto r = f.generation("");
  r.UpstreamPath = "/images/edits";
  r.ContentType = halyx::testing::multipart_content_type();
  r.RawBody = halyx::testing::multipart_body(
      {{"prompt", "", "make it blue"}, {"image", "a.png", halyx::testing::tiny_png()}});
  auto resp = f.invoke(r);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->StatusCode, 200) << body_of(*resp);
  bool seen = false;
  for (const auto& req : f.engine.requests())
    if (req.path == "/sdcpp/v1/img_gen") {
      seen = true;
      EXPECT_NE(req.body.find(R"("ref_images":["iVBORw0KGgo)"), std::string::npos) << req.body;
    }
  EXPECT_TRUE(seen);
}

struct Event {
  std::string name, data;
};

std::vector<Event> events_of(const std::string& stream) {
  std::vector<Event> out;
  size_t pos = 0;
  while (pos < stream.size()) {
    size_t end = stream.find("\n\n", pos);
    if (end == std::string::npos) break;
    std::string block = stream.substr(pos, end - pos);
    pos = end + 2;
    auto nl = block.find('\n');
    out.push_back({block.substr(7, nl - 7), block.substr(nl + 7)});
  }
  return out;
}

TEST(LocalImages, StreamSpreadsPreviewsOverTheSteps) {
  Fixture f;
  std::vector<EngineJobState> script;
  for (int step = 1; step <= 12; ++step) script.push_back(running(step, 12, "cHJldmlldw" + std::to_string(step)));
  script.push_back(completed({"aW1nMQ==", "aW1nMg=="}));
  f.engine.script_job(script);
  auto resp = f.invoke(f.generation(R"({"prompt":"p","size":"768x512","stream":true,"partial_images":3})"));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->StatusCode, 200);
  EXPECT_EQ(resp->Headers.get("Content-Type"), "text/event-stream");
  EXPECT_EQ(resp->Headers.get("Cache-Control"), "no-store");
  auto events = events_of(body_of(*resp));
  ASSERT_EQ(events.size(), 5u);
  int index = 0;
  for (int step : {4, 8, 12}) {
    const Event& e = events[index];
    EXPECT_EQ(e.name, "image_generation.partial_image");
    auto data = *rawjson::parse(e.data);
    EXPECT_EQ(data.find("b64_json")->text(), "cHJldmlldw" + std::to_string(step));
    EXPECT_EQ(data.find("partial_image_index")->text(), std::to_string(index));
    EXPECT_EQ(data.find("step")->text(), std::to_string(step));
    EXPECT_EQ(data.find("steps")->text(), "12");
    EXPECT_EQ(data.find("size")->text(), "768x512");
    EXPECT_EQ(data.find("output_format")->text(), "png");
    EXPECT_EQ(data.find("type")->text(), "image_generation.partial_image");
    ++index;
  }
  EXPECT_EQ(events[3].name, "image_generation.completed");
  EXPECT_EQ(events[3].data,
            R"({"b64_json":"aW1nMQ==","created_at":1700000000,"size":"768x512","output_format":"png","seed":"42","steps":8,"type":"image_generation.completed"})");
  EXPECT_EQ(events[4].name, "image_generation.completed");
  EXPECT_EQ(f.engine.count("POST", "/sdcpp/v1/jobs/job-1/cancel"), 0u);
}

TEST(LocalImages, StreamedRefusalIsOneErrorEvent) {
  Fixture f;
  EngineJobState failed;
  failed.status = "cancelled";
  f.engine.script_job({running(), failed});
  auto resp = f.invoke(f.generation(R"({"prompt":"p","stream":true})"));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->StatusCode, 200);
  EXPECT_EQ(body_of(*resp),
            "event: error\ndata: {\"error\":{\"code\":\"IMAGE_GENERATION_FAILED\",\"type\":\"server_error\",\"message\":"
            "\"Local images could not finish this generation.\"},\"type\":\"error\"}\n\n");
}

TEST(LocalImages, ClosingTheStreamCancelsTheJob) {
  Fixture f;
  f.engine.script_job({running()});
  auto [c, cancel_caller] = ctx::with_cancel(ctx::background());
  auto resp = f.invoke(f.generation(R"({"prompt":"p","stream":true,"partial_images":2})"), c);
  ASSERT_TRUE(resp) << resp.error().message();
  // The caller's own cancellation does not end a streamed job; closing its body does.
  cancel_caller();
  ASSERT_TRUE(f.engine.wait_count("GET", "/sdcpp/v1/jobs/job-1", 3, 5s));
  EXPECT_EQ(f.engine.count("POST", "/sdcpp/v1/jobs/job-1/cancel"), 0u);
  (void)resp->Body->close();
  EXPECT_TRUE(f.engine.wait_count("POST", "/sdcpp/v1/jobs/job-1/cancel", 1, 5s));
  EXPECT_EQ(f.engine.count("POST", "/sdcpp/v1/jobs/job-1/cancel"), 1u);
}

}  // namespace stable_diffusion_test
}  // namespace halyx::providers
