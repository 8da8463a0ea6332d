// The image gallery's rows: what is known of each kept image (the files lie
// in the gallery folder). Listing pages by id, newest first, with an optional
// case-insensitive substring search over the prompts.
#include <unicode/uchar.h>

#include "internal/store/records.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::store {

namespace {

constexpr std::string_view kImageGallerySelect =
    "SELECT id, created_at, prompt, model, params_json, parent_id, reference_count, elapsed_ms, width, height, bytes, "
    "format, token_id, seed, steps FROM image_gallery";

// Full Unicode lower-casing, one code point at a time (the simple mapping);
// an invalid byte becomes U+FFFD.
std::string galleryLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = textfmt::decode_rune(s, i);
    i += n;
    if (r < 0x80) {
      out.push_back(static_cast<char>(r >= 'A' && r <= 'Z' ? r + ('a' - 'A') : r));
      continue;
    }
    textfmt::append_utf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))));
  }
  return out;
}

// The parameter text as kept and shown: a trimmed JSON object, else "{}".
std::string imageGalleryParams(std::string_view text) {
  auto trimmed = textfmt::trim_space(text);
  if (trimmed.empty() || trimmed.front() != '{' || !jsonx::parse_raw(trimmed)) return "{}";
  return std::string(trimmed);
}

errs::Result<domain::ImageGalleryItem> scanImageGalleryItem(sqlite::Row& row) {
  domain::ImageGalleryItem item;
  std::string created, params;
  TRY_SCAN(item.ID, created, item.Prompt, item.Model, params, item.ParentID, item.ReferenceCount, item.ElapsedMS,
           item.Width, item.Height, item.Bytes, item.Format, item.TokenID, item.Seed, item.Steps);
  auto t = parseSQLiteTime(created);
  if (!t) return errs::fail(errs::wrap(t.error(), "parse image gallery created_at"));
  item.CreatedAt = *t;
  item.Params.text = imageGalleryParams(params);
  return item;
}

}  // namespace

errs::Status SQLiteStore::InsertImageGalleryItem(const ctx::Context& c, const domain::ImageGalleryItem& item) {
  if (item.ID.empty()) return errs::fail("image gallery item id is empty");
  TRY_DB(db);
  auto st = run(c, db,
                "INSERT INTO image_gallery (id, created_at, prompt, prompt_search, model, params_json, parent_id, "
                "reference_count, elapsed_ms, width, height, bytes, format, token_id, seed, steps) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                {item.ID, sqliteTime(item.CreatedAt), item.Prompt, galleryLower(item.Prompt), item.Model,
                 imageGalleryParams(item.Params.text), item.ParentID, item.ReferenceCount, item.ElapsedMS, item.Width,
                 item.Height, item.Bytes, item.Format, item.TokenID, item.Seed, item.Steps});
  if (!st) return errs::fail(errs::wrap(st.error(), "insert image gallery item"));
  return {};
}

errs::Result<std::optional<domain::ImageGalleryItem>> SQLiteStore::FindImageGalleryItem(const ctx::Context& c,
                                                                                        std::string_view id) {
  TRY_DB(db);
  static const std::string sql = std::string(kImageGallerySelect) + " WHERE id = ?";
  auto found = find_one<domain::ImageGalleryItem>(c, db, sql, {id}, scanImageGalleryItem);
  if (!found) return errs::fail(errs::wrap(found.error(), "find image gallery item"));
  return found;
}

errs::Result<domain::ImageGalleryPage> SQLiteStore::ListImageGalleryItems(const ctx::Context& c,
                                                                          const domain::ImageGalleryQuery& query) {
  if (query.Limit < 1) return errs::fail("image gallery page limit must be positive");
  TRY_DB(db);
  std::string search = galleryLower(query.Search);
  domain::ImageGalleryPage page;
  auto counted = db.query_row(c,
                              "SELECT COUNT(CASE WHEN ?1 = '' OR instr(prompt_search, ?1) > 0 THEN 1 END), "
                              "COALESCE(SUM(bytes), 0) FROM image_gallery",
                              {search}, [&](sqlite::Row& row) { return row.scan(page.Total, page.TotalBytes); });
  if (!counted) return errs::fail(errs::wrap(counted.error(), "count image gallery items"));

  static const std::string sql = std::string(kImageGallerySelect) +
                                 " WHERE (?1 = '' OR id < ?1) AND (?2 = '' OR instr(prompt_search, ?2) > 0) "
                                 "ORDER BY id DESC LIMIT ?3";
  sqlite::Args args{query.BeforeID, search, query.Limit + 1};
  auto items = list_all_steps<domain::ImageGalleryItem>(c, db, sql, args, scanImageGalleryItem,
                                                        "scan image gallery item", "list image gallery items");
  if (!items) return errs::fail(items.error());
  page.Items = std::move(*items);
  if (static_cast<int64_t>(page.Items.size()) > query.Limit) {
    page.Items.resize(static_cast<size_t>(query.Limit));
    page.NextBeforeID = page.Items.back().ID;
  }
  return page;
}

errs::Result<bool> SQLiteStore::DeleteImageGalleryItem(const ctx::Context& c, std::string_view id) {
  TRY_DB(db);
  auto deleted = run_count(c, db, "DELETE FROM image_gallery WHERE id = ?", {id});
  if (!deleted) return errs::fail(errs::wrap(deleted.error(), "delete image gallery item"));
  return *deleted > 0;
}

}  // namespace halyx::store
