// The capture of image answers (JSON held and released unchanged, event
// streams read as they pass) and the gallery routes, over a real gallery
// folder and store and the real HTTP server.
#include "internal/imagegalleryapi/image_gallery_api.h"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include <png.h>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "internal/base64/base64.h"
#include "internal/http/fakes.h"
#include "internal/httpapi/testutil_test.h"

namespace halyx::imagegalleryapi {
namespace {

namespace json = boost::json;
using namespace httpapi::testing;

const std::string kGalleryToken = "gallery-service-secret";

std::string png_of(int w, int h) {
  std::vector<unsigned char> rgba(static_cast<size_t>(w) * h * 4, 200);
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr);
  std::string out(size, '\0');
  png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr);
  out.resize(size);
  return out;
}

class GalleryAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    st = open_store(dir);
    gallery = std::make_shared<imagegallery::Gallery>(st, dir.path() + "/image-gallery");
  }
  void TearDown() override {
    live.reset();
    if (server) (void)server->Close(ctx::background());
    if (st) (void)st->Close();
  }
  void serve(std::shared_ptr<imagegallery::Gallery> g) {
    httpapi::ServerConfig cfg;
    cfg.AuthToken = kGalleryToken;
    server = httpapi::Server::NewServer(cfg, st);
    auto registered = server->registerRoutes("gallery", routes(std::make_shared<ImageGalleryAPI>(*server, g)));
    ASSERT_TRUE(registered.has_value()) << registered.error().message();
    live = std::make_unique<LiveServer>(server->Handler());
  }
  Reply call(const std::string& method, const std::string& target) {
    return live->send(method, target, {{"Authorization", "Bearer " + kGalleryToken}});
  }

  // Runs one captured request: the handler notes the body as the road would,
  // then answers through the writes given.
  std::unique_ptr<http::RecordingWriter> capture(const std::string& body, const std::vector<std::string>& writes,
                                                 int status, const std::string& contentType,
                                                 const std::string& parent = "", const std::string& encoding = "") {
    auto b = http::RequestBuilder("POST", "/v1/images/generations").header("X-Quav-Halyx-Image-Gallery", " SAVE ");
    if (!parent.empty()) b.header("X-Quav-Halyx-Image-Parent", parent);
    auto req = b.body(body).build();
    auto w = std::make_unique<http::RecordingWriter>();
    auto save = beginImageGallerySave(gallery, *w, req);
    EXPECT_TRUE(save.has_value());
    if (!save) return w;
    auto members = inferenceext::gatewayRequestObject(body);
    if (members) inferenceext::captureImageGalleryJSONRequest(save->request.context, "img-model", *members);
    save->writer->header().set("Content-Type", contentType);
    if (!encoding.empty()) save->writer->header().set("Content-Encoding", encoding);
    save->writer->write_header(status);
    for (const auto& part : writes) (void)save->writer->write(part);
    save->finish();
    return w;
  }
  int64_t saved() {
    auto page = st->ListImageGalleryItems(ctx::background(), {.Limit = 100});
    return page ? page->Total : -1;
  }

  TempDir dir;
  std::shared_ptr<store::SQLiteStore> st;
  std::shared_ptr<imagegallery::Gallery> gallery;
  std::shared_ptr<httpapi::Server> server;
  std::unique_ptr<LiveServer> live;
};

const std::string kRequest =
    R"({"model":"m","prompt":"a red fox","user":"u","stream":false,"response_format":"b64_json","size":"64x64","n":2})";

TEST_F(GalleryAPI, JSONAnswerKeepsEveryDecodableImageAndNamesThemInOrder) {
  std::string answer = R"({"created":1,"data":[{"b64_json":")" + base64::encode(png_of(64, 64)) +
                       R"(","seed":42,"steps":-3},{"b64_json":"not base64!"}]})";
  auto w = capture(kRequest, {answer.substr(0, 10), answer.substr(10)}, 200, "application/json");
  EXPECT_EQ(w->body(), answer);
  EXPECT_EQ(w->code(), 200);
  std::string ids = w->sent_header().get("X-Quav-Halyx-Image-Ids");
  ASSERT_EQ(ids.size(), 26u) << ids;
  EXPECT_EQ(ids.back(), ',');
  auto got = gallery->Get(ctx::background(), ids.substr(0, 25));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->item.Prompt, "a red fox");
  EXPECT_EQ(got->item.Model, "img-model");
  EXPECT_EQ(got->item.Seed, "42");
  EXPECT_EQ(got->item.Steps, 0);
  // Only the parameters that are not the prompt, model, user, stream flag or format.
  EXPECT_EQ(got->item.Params.text, R"({"n":2,"size":"64x64"})");
  struct stat sb;
  ASSERT_EQ(::stat((dir.path() + "/image-gallery/" + ids.substr(0, 25) + ".png").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

TEST_F(GalleryAPI, AnswersThatAreNotKeptPassUnchanged) {
  std::string image = base64::encode(png_of(8, 8));
  struct Case {
    const char* name;
    int status;
    std::string encoding;
    std::string body;
  };
  for (const auto& tc : std::vector<Case>{
           {"engine refused", 400, "", R"({"error":{"message":"bad"}})"},
           {"compressed", 200, "gzip", R"({"data":[{"b64_json":")" + image + R"("}]})"},
           {"links instead of bytes", 200, "", R"({"data":[{"url":"http://example.invalid/a.png"}]})"},
           {"not JSON", 200, "", "plain text"},
       }) {
    auto w = capture(kRequest, {tc.body}, tc.status, "application/json", "", tc.encoding);
    EXPECT_EQ(w->body(), tc.body) << tc.name;
    EXPECT_EQ(w->code(), tc.status) << tc.name;
    EXPECT_FALSE(w->sent_header().has("X-Quav-Halyx-Image-Ids")) << tc.name;
  }
  EXPECT_EQ(saved(), 0);
}

TEST_F(GalleryAPI, StreamEventsSplitAcrossWritesAreKept) {
  std::string image = base64::encode(png_of(16, 16));
  std::string partial = "event: image_generation.partial_image\r\ndata: {\"type\":\"image_generation.partial_image\",\"b64_json\":\"" +
                        image + "\"}\r\n\r\n";
  std::string done = "event: image_generation.completed\r\ndata: {\"type\":\"image_generation.completed\",\"b64_json\":\"" +
                     image + "\",\"seed\":\"7\"}\r\n\r\n";
  std::string stream = partial + done;
  size_t a = partial.size() + 20, b = stream.size() - 2;
  auto w = capture(kRequest, {stream.substr(0, a), stream.substr(a, b - a), stream.substr(b)}, 200,
                   "text/event-stream; charset=utf-8", "img/../parent");
  ASSERT_EQ(saved(), 1);
  auto page = gallery->List(ctx::background(), {.Limit = 5});
  ASSERT_TRUE(page.has_value());
  const auto& item = page->Items.at(0);
  EXPECT_EQ(item.Seed, "7");
  EXPECT_EQ(item.ParentID, "");
  EXPECT_EQ(w->body(), stream + "event: quav_halyx.image_saved\ndata: {\"ids\":[\"" + item.ID +
                           "\"],\"type\":\"quav_halyx.image_saved\"}\n\n");
}

TEST_F(GalleryAPI, OversizedEventIsSkippedAndTheNextOneKept) {
  std::string image = base64::encode(png_of(4, 4));
  std::string huge(maxImageGalleryEventBytes + 10, 'x');
  std::string done = "data: {\"type\":\"image_edit.completed\",\"b64_json\":\"" + image + "\"}\n\n";
  auto w = capture(kRequest, {"data: ", huge, "\n\n" + done}, 200, "text/event-stream");
  EXPECT_EQ(saved(), 1);
  EXPECT_NE(w->body().find("quav_halyx.image_saved"), std::string::npos);
}

TEST_F(GalleryAPI, RoutesListReadAndDelete) {
  serve(gallery);
  std::vector<std::string> ids;
  for (int i = 0; i < 3; i++) {
    auto item = gallery->Save(ctx::background(), {.Image = png_of(10, 10), .Prompt = i == 1 ? "Blue Fox" : "cat"});
    ASSERT_TRUE(item.has_value());
    ids.push_back(item->ID);
  }
  struct Case {
    std::string target;
    int status;
    std::string field;
  };
  for (const auto& tc : std::vector<Case>{{"/v1/image-gallery?limit=0", 400, "limit"},
                                          {"/v1/image-gallery?limit=101", 400, "limit"},
                                          {"/v1/image-gallery?limit=x", 400, "limit"},
                                          {"/v1/image-gallery?q=" + std::string(201, 'a'), 400, "q"},
                                          {"/v1/image-gallery?cursor=a.b", 400, "cursor"},
                                          {"/v1/image-gallery/" + ids[0] + "?length=10", 400, ""},
                                          {"/v1/image-gallery/" + ids[0] + "?offset=-1&length=2", 400, ""},
                                          {"/v1/image-gallery/a.b", 400, ""},
                                          {"/v1/image-gallery/img_missing", 404, ""}}) {
    auto r = call("GET", tc.target);
    EXPECT_EQ(r.status, tc.status) << tc.target << " " << r.body;
    if (!tc.field.empty()) {
      EXPECT_EQ(r.json().at("error").at("param").as_string(), tc.field) << tc.target;
    }
  }
  auto all = call("GET", "/v1/image-gallery?limit=");
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(all.json().at("data").as_array().size(), 3u);
  EXPECT_TRUE(all.json().at("nextCursor").is_null());
  EXPECT_FALSE(all.json().at("data").at(0).at("thumbnail").as_string().empty());
  EXPECT_FALSE(all.json().at("data").at(0).as_object().contains("parentId"));
  auto first = call("GET", "/v1/image-gallery?limit=2");
  EXPECT_EQ(first.json().at("nextCursor").as_string(), ids[1]);
  EXPECT_EQ(first.json().at("total").as_int64(), 3);
  auto found = call("GET", "/v1/image-gallery?q=%20blue%20");
  ASSERT_EQ(found.json().at("data").as_array().size(), 1u);
  EXPECT_EQ(found.json().at("data").at(0).at("id").as_string(), ids[1]);

  std::string png = png_of(10, 10);
  auto part = call("GET", "/v1/image-gallery/" + ids[0] + "?offset=1&length=3");
  ASSERT_EQ(part.status, 200) << part.body;
  EXPECT_EQ(base64::decode(part.json().at("b64_json").as_string()), png.substr(1, 3));
  auto end = call("GET", "/v1/image-gallery/" + ids[0] + "?offset=" + std::to_string(png.size()) + "&length=5");
  EXPECT_EQ(end.json().at("b64_json").as_string(), "");

  auto del = call("DELETE", "/v1/image-gallery/" + ids[0]);
  EXPECT_EQ(del.status, 204);
  EXPECT_TRUE(del.body.empty());
  auto again = call("DELETE", "/v1/image-gallery/" + ids[0]);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.json().at("error").at("code").as_string(), "IMAGE_GALLERY_ITEM_NOT_FOUND");
  auto events = st->ListAuditEvents(ctx::background(), domain::AuditEventFilter{});
  ASSERT_TRUE(events.has_value());
  int deleted = 0;
  for (const auto& e : *events) deleted += e.Action == "image_gallery.item_deleted" && e.ResourceID == ids[0];
  EXPECT_EQ(deleted, 1);
}

TEST_F(GalleryAPI, DeleteWhoseFolderCannotBeReachedAnswers500AndKeepsTheRow) {
  serve(gallery);
  auto item = gallery->Save(ctx::background(), {.Image = png_of(10, 10)});
  ASSERT_TRUE(item.has_value());
  std::string folder = dir.path() + "/image-gallery";
  std::filesystem::rename(folder, folder + "-moved");
  std::filesystem::create_directory_symlink(folder + "-moved", folder);
  auto r = call("DELETE", "/v1/image-gallery/" + item->ID);
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(r.json().at("error").at("message").as_string(), "Unable to delete the saved image.");
  EXPECT_EQ(saved(), 1);
}

TEST_F(GalleryAPI, WithoutAGalleryEveryRouteIsUnavailable) {
  serve(nullptr);
  for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/v1/image-gallery"}, {"GET", "/v1/image-gallery/img_x"}, {"DELETE", "/v1/image-gallery/img_x"}}) {
    auto r = call(method, target);
    EXPECT_EQ(r.status, 503) << target;
    EXPECT_EQ(r.json().at("error").at("code").as_string(), "IMAGE_GALLERY_UNAVAILABLE");
  }
  auto req = http::RequestBuilder("POST", "/v1/images/generations").header("X-Quav-Halyx-Image-Gallery", "save").build();
  http::RecordingWriter w;
  EXPECT_FALSE(beginImageGallerySave(nullptr, w, req).has_value());
}

}  // namespace
}  // namespace halyx::imagegalleryapi
