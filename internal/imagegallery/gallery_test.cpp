// The gallery over a real store and folder: what a save writes (and leaves
// behind when it fails), ids, thumbnails, reads and deletes.
#include "internal/imagegallery/gallery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <vector>

#include <jpeglib.h>
#include <png.h>

#include <gtest/gtest.h>

#include "internal/store/store.h"
#include "testing/tempdir/tempdir.h"

namespace halyx::imagegallery {
namespace {

// A PNG of the given size; pixels come from fill(x, y) as RGBA.
std::string make_png(int w, int h, const std::function<uint32_t(int, int)>& fill) {
  std::vector<unsigned char> rgba(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      uint32_t v = fill(x, y);
      unsigned char* p = &rgba[(static_cast<size_t>(y) * w + x) * 4];
      p[0] = v >> 24, p[1] = v >> 16, p[2] = v >> 8, p[3] = v;
    }
  }
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr));
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr));
  out.resize(size);
  return out;
}

// The first pixel of a well-formed JPEG, as RGB.
std::array<int, 3> first_jpeg_pixel(const std::string& jpeg) {
  jpeg_decompress_struct info;
  jpeg_error_mgr err;
  info.err = jpeg_std_error(&err);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  std::vector<unsigned char> row(static_cast<size_t>(info.output_width) * 3);
  unsigned char* p = row.data();
  jpeg_read_scanlines(&info, &p, 1);
  jpeg_abort_decompress(&info);
  jpeg_destroy_decompress(&info);
  return {row[0], row[1], row[2]};
}

std::string solid_png(int w, int h) {
  return make_png(w, h, [](int, int) { return 0x336699ffu; });
}

// A fixed clock, so two saves fall into one millisecond.
class FixedClock : public timex::Clock {
 public:
  timex::Time now() const override { return timex::Time::from_unix_milli(1700000000123); }
};

class GalleryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::SQLiteStore::OpenSQLite(ctx::background(), tmp.path() + "/halyx.db");
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    st = std::make_shared<store::SQLiteStore>(std::move(*opened));
    dir = tmp.path() + "/image-gallery";
    gallery = std::make_unique<Gallery>(st, dir, std::make_shared<FixedClock>());
  }
  void TearDown() override {
    if (st) (void)st->Close();
  }
  std::vector<std::string> files() {
    std::vector<std::string> out;
    if (!std::filesystem::exists(dir)) return out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  int64_t rows() {
    auto page = st->ListImageGalleryItems(ctx::background(), {.Limit = 100});
    return page ? page->Total : -1;
  }

  halyx::testing::TempDir tmp{"gallery"};
  std::shared_ptr<store::SQLiteStore> st;
  std::string dir;
  std::unique_ptr<Gallery> gallery;
};

TEST_F(GalleryTest, RefusedImagesWriteNothing) {
  std::string png = solid_png(4, 4);
  struct Case {
    const char* name;
    std::string data;
  };
  for (const auto& tc : std::vector<Case>{
           {"empty", ""},
           {"gif", "GIF89a\x01\x00\x01\x00\x00\x00\x00;"},
           {"truncated png", png.substr(0, 20)},
           {"one byte over the limit", std::string("\x89PNG\r\n\x1a\n") + std::string(MaxImageBytes + 1 - 8, 'x')},
           {"jpeg magic without a header", std::string("\xff\xd8\xff\xe0\x00\x10", 6)},
       }) {
    auto saved = gallery->Save(ctx::background(), {.Image = tc.data, .Prompt = "p"});
    ASSERT_FALSE(saved.has_value()) << tc.name;
    EXPECT_TRUE(errs::is(saved.error(), ErrUnsupportedImage)) << tc.name << ": " << saved.error().message();
  }
  EXPECT_TRUE(files().empty());
  EXPECT_EQ(rows(), 0);
}

TEST_F(GalleryTest, SaveWritesPrivateFilesAndIncreasingIds) {
  auto first = gallery->Save(ctx::background(), {.Image = solid_png(300, 200), .Prompt = "A Cat", .Model = "m",
                                                 .ParentID = "../etc", .Seed = "42", .Steps = 4});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto second = gallery->Save(ctx::background(), {.Image = solid_png(2, 2), .ParentID = "img_missing-but-valid"});
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(first->ID.substr(0, 17), "img_1700000000123");
  EXPECT_EQ(second->ID.substr(0, 17), "img_1700000000124");
  EXPECT_EQ(first->ID.size(), 25u);
  EXPECT_LT(first->ID, second->ID);
  EXPECT_EQ(first->ParentID, "");
  EXPECT_EQ(second->ParentID, "img_missing-but-valid");
  EXPECT_EQ(first->Format, "png");
  EXPECT_EQ(first->Width, 300);
  EXPECT_EQ(first->Params.text, "{}");
  struct stat sb;
  ASSERT_EQ(::stat(dir.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
  for (const auto& f : files()) {
    ASSERT_EQ(::stat((dir + "/" + f).c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u) << f;
  }
  EXPECT_EQ(files().size(), 4u);
  auto got = gallery->Get(ctx::background(), first->ID);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->item.Prompt, "A Cat");
  EXPECT_EQ(got->item.Seed, "42");
  EXPECT_EQ(got->image, solid_png(300, 200));
}

TEST_F(GalleryTest, ThumbnailsAreWhiteBackedAndBoxFiltered) {
  struct Case {
    int w, h, tw, th;
  };
  for (const auto& tc : std::vector<Case>{{300, 200, 300, 200}, {2000, 1000, 512, 256}, {10000, 1, 512, 1}}) {
    // Fully transparent pixels: the thumbnail must come out white.
    auto item = gallery->Save(ctx::background(), {.Image = make_png(tc.w, tc.h, [](int, int) { return 0u; })});
    ASSERT_TRUE(item.has_value()) << item.error().message();
    std::string thumb = gallery->Thumbnail(item->ID);
    ASSERT_FALSE(thumb.empty()) << tc.w << "x" << tc.h;
    auto info = inspect(thumb);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->format, "jpeg");
    EXPECT_EQ(info->width, tc.tw);
    EXPECT_EQ(info->height, tc.th);
    for (int v : first_jpeg_pixel(thumb)) EXPECT_GE(v, 250);
  }
  // Opaque colour survives the box filter; a saved JPEG gets a thumbnail too.
  auto blue = gallery->Save(ctx::background(), {.Image = solid_png(1024, 16)});
  ASSERT_TRUE(blue.has_value());
  std::string thumb = gallery->Thumbnail(blue->ID);
  auto px = first_jpeg_pixel(thumb);
  EXPECT_NEAR(px[0], 0x33, 6);
  EXPECT_NEAR(px[2], 0x99, 6);
  auto jpeg = gallery->Save(ctx::background(), {.Image = thumb});
  ASSERT_TRUE(jpeg.has_value());
  EXPECT_EQ(jpeg->Format, "jpeg");
  EXPECT_EQ(jpeg->Width, 512);
  EXPECT_EQ(jpeg->Height, 8);
  EXPECT_FALSE(gallery->Thumbnail(jpeg->ID).empty());
}

TEST_F(GalleryTest, WebPSizeWithoutDecoding) {
  // A lossless header: 0x2f, then 14 bits of width-1 and 14 bits of height-1.
  std::string webp = "RIFF" + std::string(4, '\0') + "WEBPVP8L" + std::string(4, '\0');
  webp += '\x2f';
  uint32_t bits = (99u) | (49u << 14);
  for (int i = 0; i < 4; i++) webp += static_cast<char>(bits >> (8 * i));
  webp += std::string(10, '\0');
  auto item = gallery->Save(ctx::background(), {.Image = webp});
  ASSERT_TRUE(item.has_value()) << item.error().message();
  EXPECT_EQ(item->Format, "webp");
  EXPECT_EQ(item->Width, 100);
  EXPECT_EQ(item->Height, 50);
  EXPECT_TRUE(gallery->Thumbnail(item->ID).empty());
  auto tiny = gallery->Save(ctx::background(), {.Image = std::string("RIFF\0\0\0\0WEBPVP8 ", 16)});
  ASSERT_TRUE(tiny.has_value());
  EXPECT_EQ(tiny->Width, 0);
  EXPECT_EQ(tiny->Height, 0);
}

TEST_F(GalleryTest, ReadsAndDeletes) {
  auto item = gallery->Save(ctx::background(), {.Image = solid_png(8, 8)});
  ASSERT_TRUE(item.has_value());
  for (std::string bad : {"img/../x", "a.b", "has blank", ""}) {
    EXPECT_TRUE(errs::is(gallery->Get(ctx::background(), bad).error(), ErrInvalidID)) << bad;
    EXPECT_TRUE(errs::is(gallery->Delete(ctx::background(), bad).error(), ErrInvalidID)) << bad;
    EXPECT_TRUE(gallery->Thumbnail(bad).empty());
  }
  EXPECT_TRUE(errs::is(gallery->List(ctx::background(), {.Limit = 5, .BeforeID = "a b"}).error(), ErrInvalidID));
  EXPECT_TRUE(errs::is(gallery->Delete(ctx::background(), "img_none").error(), ErrNotFound));

  // A row whose file is gone reads as not found.
  ASSERT_EQ(::unlink((dir + "/" + item->ID + ".png").c_str()), 0);
  EXPECT_TRUE(errs::is(gallery->Get(ctx::background(), item->ID).error(), ErrNotFound));
  ASSERT_TRUE(gallery->Delete(ctx::background(), item->ID).has_value());
  EXPECT_TRUE(files().empty());
  EXPECT_TRUE(errs::is(gallery->Delete(ctx::background(), item->ID).error(), ErrNotFound));
}

TEST_F(GalleryTest, DeleteThatCannotReachTheFolderKeepsTheRow) {
  auto item = gallery->Save(ctx::background(), {.Image = solid_png(8, 8)});
  ASSERT_TRUE(item.has_value());
  // The folder replaced by a link: the confined handle refuses to follow it.
  std::filesystem::rename(dir, dir + "-moved");
  std::filesystem::create_directory_symlink(dir + "-moved", dir);
  auto st_del = gallery->Delete(ctx::background(), item->ID);
  EXPECT_FALSE(st_del.has_value());
  EXPECT_EQ(rows(), 1);
  EXPECT_TRUE(std::filesystem::exists(dir + "-moved/" + item->ID + ".png"));
  // Reads refuse the link as well.
  EXPECT_FALSE(gallery->Get(ctx::background(), item->ID).has_value());
}

TEST_F(GalleryTest, FailedRowInsertRemovesTheFiles) {
  ASSERT_TRUE(st->Close().has_value());
  auto saved = gallery->Save(ctx::background(), {.Image = solid_png(8, 8)});
  EXPECT_FALSE(saved.has_value());
  EXPECT_TRUE(files().empty());
  st.reset();
}

}  // namespace
}  // namespace halyx::imagegallery
