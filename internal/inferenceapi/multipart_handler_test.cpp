#include "internal/inferenceapi/multipart_handler.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/http/fakes.h"
#include "internal/httpapi/testutil_test.h"
#include "internal/providers/multipart.h"

namespace halyx::inferenceapi {
namespace {

using namespace std::chrono_literals;

// Reads the uploaded form as a provider would and records its parts in order.
class FormReceivingAdapter : public providers::Adapter {
 public:
  errs::Result<providers::Response> Invoke(const ctx::Context&, const credentials::Secret&,
                                           const providers::Request& request) override {
    std::lock_guard lock(mu);
    contentTypes.push_back(request.ContentType);
    parts.clear();
    if (request.RawBodyReader) {
      auto media = providers::parse_media_type(request.ContentType).value();
      providers::MultipartReader reader(request.RawBodyReader, media.params.at("boundary"));
      for (;;) {
        auto p = reader.next_part();
        if (!p || !*p) break;
        auto value = reader.read_part(size_t(64) << 20);
        parts.push_back((*p)->form_name + "=" + ((*p)->file_name.empty() ? *value : (*p)->file_name));
      }
    }
    providers::Response resp;
    resp.StatusCode = 200;
    resp.Headers.set("Content-Type", "application/json");
    resp.Body = http::string_body(R"({"data":[]})");
    return resp;
  }
  domain::ProviderKind Kind() const override { return "openai"; }
  bool RequiresCredential() const override { return false; }
  bool SupportsEndpoint(std::string_view family) const override {
    return family == "openai.images" || family == "openai.audio_transcriptions";
  }
  std::mutex mu;
  std::vector<std::string> parts;
  std::vector<std::string> contentTypes;
};

// A body that must not be read.
class UntouchableBody : public http::Body {
 public:
  errs::Result<size_t> read(char*, size_t) override {
    touched = true;
    return errs::fail("read");
  }
  bool touched = false;
};

std::string editForm(bool withPrompt = true, std::string model = "gpt-image") {
  std::string b = "--B\r\nContent-Disposition: form-data; name=\"size\"\r\n\r\n1024x1024\r\n";
  if (withPrompt) b += "--B\r\nContent-Disposition: form-data; name=\"prompt\"\r\n\r\na red boat\r\n";
  b += "--B\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\n" + model + "\r\n";
  b += "--B\r\nContent-Disposition: form-data; name=\"image\"; filename=\"boat.png\"\r\nContent-Type: image/png\r\n\r\n" +
       std::string(4000, 'I') + "\r\n";
  b += "--B\r\nContent-Disposition: form-data; name=\"Background\"\r\n\r\nopaque\r\n";
  b += "--B--\r\n";
  return b;
}

class MultipartHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    domain::Provider p;
    p.ID = "openai";
    p.Kind = "openai";
    p.Enabled = true;
    ASSERT_TRUE(st->PutProvider(ctx::background(), p).has_value());
    domain::Model m;
    m.ID = "openai/gpt-image-1";
    m.ProviderID = "openai";
    m.Name = "gpt-image-1";
    m.Aliases = {"gpt-image"};
    m.EndpointFamilies = {"openai.images"};
    auto put = st->PutModel(ctx::background(), m);
    ASSERT_TRUE(put.has_value()) << put.error().message();
    std::filesystem::create_directories(spill);
    gatewayMultipartConfig cfg;
    cfg.Resolver = newStoreGatewayResolver(st);
    cfg.Store = st;
    cfg.Adapters["openai"] = adapter;
    cfg.TempDir = spill;
    cfg.FormMemoryBytes = 1024;
    handler = std::make_unique<gatewayMultipartHandler>(cfg);
  }

  std::unique_ptr<http::RecordingWriter> post(std::string body, std::string query = "",
                                              ctx::Context c = ctx::background()) {
    auto r = http::RequestBuilder("POST", "/v1/images/edits" + query)
                 .header("Content-Type", "multipart/form-data; boundary=B")
                 .body(std::move(body))
                 .context(c)
                 .build();
    auto w = std::make_unique<http::RecordingWriter>();
    handler->handleGatewayMultipartRequest(*w, r, "openai.images", "/images/edits");
    return w;
  }
  size_t spilled() const {
    return std::distance(std::filesystem::directory_iterator(spill), std::filesystem::directory_iterator());
  }

  httpapi::testing::TempDir dir;
  std::shared_ptr<store::SQLiteStore> st = httpapi::testing::open_store(dir);
  std::string spill = dir.path() + "/spill";
  std::shared_ptr<FormReceivingAdapter> adapter = std::make_shared<FormReceivingAdapter>();
  std::unique_ptr<gatewayMultipartHandler> handler;
};

TEST_F(MultipartHandlerTest, ForwardsTheFormModelFirstWithTheUpstreamID) {
  auto w = post(editForm());
  EXPECT_EQ(w->code(), 200) << w->body();
  EXPECT_EQ(w->body(), R"({"data":[]})");
  EXPECT_EQ(adapter->parts, (std::vector<std::string>{"model=gpt-image-1", "Background=opaque", "prompt=a red boat",
                                                      "size=1024x1024", "image=boat.png"}));
  EXPECT_EQ(spilled(), 0u);  // the 4,000-byte image went to disk and is gone
}

TEST_F(MultipartHandlerTest, Refusals) {
  struct Case {
    const char* name;
    std::string body;
    std::string query;
    int status;
    std::string needle;
  } cases[] = {
      {"query model", editForm(), "?model=x", 400, "only as a form field"},
      {"preset reference", editForm(true, "@preset/fast"), "", 400, "not preset or route-pack references"},
      {"pool slug invalid", editForm(true, "@pool/-bad"), "", 400, "not preset or route-pack references"},
      {"missing prompt", editForm(false), "", 400, "Image edit requests must include prompt."},
      {"unknown model", editForm(true, "nope"), "", 404, "MODEL_NOT_FOUND"},
      {"broken form", editForm().substr(0, 120), "", 400, "Request body must be valid multipart/form-data."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = post(c.body, c.query);
    EXPECT_EQ(w->code(), c.status);
    EXPECT_NE(w->body().find(c.needle), std::string::npos) << w->body();
    EXPECT_EQ(spilled(), 0u);
  }
}

TEST_F(MultipartHandlerTest, DeclaredSizeBeyondTheLimitIsRefusedUnread) {
  auto body = std::make_shared<UntouchableBody>();
  auto r = http::RequestBuilder("POST", "/v1/images/edits")
               .header("Content-Type", "multipart/form-data; boundary=B")
               .body(body, 268435457)
               .build();
  http::RecordingWriter w;
  handler->handleGatewayMultipartRequest(w, r, "openai.images", "/images/edits");
  EXPECT_EQ(w.code(), 413);
  EXPECT_NE(w.body().find("Multipart request exceeds the gateway upload limit."), std::string::npos);
  EXPECT_FALSE(body->touched);
}

TEST_F(MultipartHandlerTest, AThirdUploadWaitsForASlot) {
  ASSERT_TRUE(handler->acquireMultipartUpload(ctx::background()));
  ASSERT_TRUE(handler->acquireMultipartUpload(ctx::background()));
  // A caller that leaves while waiting gets nothing.
  auto [gone, cancel] = ctx::with_timeout(ctx::background(), 50ms);
  auto w = post(editForm(), "", gone);
  EXPECT_EQ(w->status(), 0);
  EXPECT_TRUE(adapter->parts.empty());

  std::atomic<bool> done{false};
  std::thread waiter([&] {
    auto got = post(editForm());
    EXPECT_EQ(got->code(), 200);
    done = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(done.load());
  handler->releaseMultipartUpload();
  waiter.join();
  EXPECT_TRUE(done.load());
  handler->releaseMultipartUpload();
  cancel();
}

}  // namespace
}  // namespace halyx::inferenceapi
