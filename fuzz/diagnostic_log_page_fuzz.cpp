// The diagnostic log pages: a page received from another cluster member
// (decoded, then vetted and rebuilt), and this machine's journal read into a
// page. Every entry that leaves is a safe one: vetting a vetted page, or a
// page read here, changes nothing.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/fuzz_check.h"
#include "fuzz/scratch_dir.h"
#include "internal/diagnosticlogs/reader.h"

namespace diagnosticlogs = halyx::diagnosticlogs;
namespace jsonx = halyx::jsonx;

namespace {

const std::string& journal_dir() {
  static const halyx::fuzz::ScratchDir dir("halyx-diag-fuzz");
  return dir.path();
}

void check_clean_is_stable(const diagnosticlogs::Page& page) {
  auto once = diagnosticlogs::CleanPage(page);
  if (!once) return;
  HALYX_FUZZ_CHECK(once->Data.size() <= page.Data.size());
  auto twice = diagnosticlogs::CleanPage(*once);
  HALYX_FUZZ_CHECK(twice.has_value());
  HALYX_FUZZ_CHECK(jsonx::encode(*twice) == jsonx::encode(*once));
  // What is sent on reads back as the same page.
  auto back = jsonx::decode<diagnosticlogs::Page>(jsonx::encode(*once));
  HALYX_FUZZ_CHECK(back.has_value() && jsonx::encode(*back) == jsonx::encode(*once));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  halyx::fuzz::Input in{halyx::fuzz::bytes(data, size)};
  const uint8_t mode = in.take();
  const std::string_view text = in.rest;

  if ((mode & 1) == 0) {
    auto page = jsonx::decode<diagnosticlogs::Page>(text);
    if (page && page->Data.size() <= diagnosticlogs::MaxEntries) check_clean_is_stable(*page);
    auto sources = jsonx::decode<std::vector<diagnosticlogs::Source>>(text);
    if (sources) {
      auto cleaned = diagnosticlogs::CleanSources(*sources);
      if (cleaned) HALYX_FUZZ_CHECK(diagnosticlogs::CleanSources(*cleaned).has_value());
    }
    return 0;
  }

  // The journal as this machine wrote it (or as a damaged disk left it).
  const std::string dir = journal_dir();
  {
    std::ofstream out(dir + "/diagnostics.jsonl", std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  diagnosticlogs::Query query{.Source = "runtime"};
  if (mode & 2) query.Level = "error";
  if (mode & 4) query.Search = "model";
  auto page = diagnosticlogs::Read(dir, query);
  if (page) {
    HALYX_FUZZ_CHECK(page->Data.size() <= diagnosticlogs::MaxEntries);
    auto cleaned = diagnosticlogs::CleanPage(*page);
    HALYX_FUZZ_CHECK(cleaned.has_value());
    HALYX_FUZZ_CHECK(jsonx::encode(*cleaned) == jsonx::encode(*page));
    if (!page->Cursor.empty()) {
      auto next = diagnosticlogs::Read(dir, {.Source = "runtime", .Cursor = page->Cursor});
      if (next) HALYX_FUZZ_CHECK(next->Data.size() <= diagnosticlogs::MaxEntries);
    }
    if (!page->Earlier.empty()) (void)diagnosticlogs::Read(dir, {.Source = "runtime", .Before = page->Earlier});
  }
  return 0;
}
