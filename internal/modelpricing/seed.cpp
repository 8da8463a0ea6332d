// The price document built into the program, gzip-compressed.
#include <archive.h>

#include "internal/modelpricing/pricing.h"

namespace halyx::modelpricing {

namespace {

const unsigned char kSeed[] = {
#include "modelpricing_seed.inc"
};

}  // namespace

errs::Result<std::string> seedDocument() {
  struct Reader {
    archive* a = archive_read_new();
    ~Reader() { archive_read_free(a); }
  } r;
  archive_read_support_filter_gzip(r.a);
  archive_read_support_format_raw(r.a);
  if (archive_read_open_memory(r.a, kSeed, sizeof kSeed) != ARCHIVE_OK)
    return errs::fail(errs::errorf("modelpricing: seed is unreadable: {}", archive_error_string(r.a)));
  archive_entry* entry = nullptr;
  if (archive_read_next_header(r.a, &entry) != ARCHIVE_OK)
    return errs::fail(errs::errorf("modelpricing: seed is unreadable: {}", archive_error_string(r.a)));
  std::string out;
  char buf[65536];
  for (;;) {
    la_ssize_t n = archive_read_data(r.a, buf, sizeof buf);
    if (n < 0) return errs::fail(errs::errorf("modelpricing: seed is unreadable: {}", archive_error_string(r.a)));
    if (n == 0) return out;
    if (out.size() + static_cast<size_t>(n) > MaxCatalogBytes) return errs::fail("modelpricing: seed is too large");
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace halyx::modelpricing
