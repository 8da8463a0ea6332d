// The request head as the server reads it: request line, fields, Host kept
// apart, the framing of the body, and the target split into path and query.
// A request must read the same whichever way its bytes were cut into reads.
#include "fuzz/http_drive.h"
#include "internal/http/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  halyx::fuzz::Input in{halyx::fuzz::bytes(data, size)};
  auto pieces = halyx::fuzz::piece_sizes(in);
  auto setup = [](halyx::httpwire::RequestParser& p) {
    // The server's limits: a header of 1 MiB and a few KiB, the body unbounded
    // by the parser (the reader bounds it).
    p.header_limit((1u << 20) + 4096);
    p.body_limit(boost::none);
    p.eager(true);
  };
  constexpr size_t kAhead = 64 << 10;
  auto whole = halyx::fuzz::drive_http<true>(in.rest, {}, setup, false, kAhead);
  auto cut = halyx::fuzz::drive_http<true>(in.rest, pieces, setup, false, kAhead);
  halyx::fuzz::check_same_outcome(whole, cut);
  if (whole.header_done) {
    HALYX_FUZZ_CHECK(!whole.method.empty());
    auto target = halyx::http::parse_target(whole.target);
    // An origin-form target starts with "/"; otherwise it is "*" or an absolute URL.
    if (target && !whole.target.starts_with("/")) HALYX_FUZZ_CHECK(whole.target == "*" || !target->host.empty() ||
                                                                   whole.target.find("://") != std::string::npos);
  }
  return 0;
}
