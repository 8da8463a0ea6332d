// The response head as the client reads it (status line, fields, interim
// replies skipped) and the body that follows, framed by length, chunks or the
// end of the connection. The result must not depend on how reads were cut.
#include "fuzz/http_drive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  halyx::fuzz::Input in{halyx::fuzz::bytes(data, size)};
  auto pieces = halyx::fuzz::piece_sizes(in);
  const bool head_request = in.take() & 1;
  auto setup = [head_request](halyx::httpwire::ResponseParser& p) {
    p.header_limit(1u << 20);
    p.body_limit(boost::none);
    p.eager(true);
    if (head_request) p.skip(true);
  };
  constexpr size_t kBody = 1 << 20;
  auto whole = halyx::fuzz::drive_http<false>(in.rest, {}, setup, true, kBody);
  auto cut = halyx::fuzz::drive_http<false>(in.rest, pieces, setup, true, kBody);
  halyx::fuzz::check_same_outcome(whole, cut);
  if (whole.header_done) {
    HALYX_FUZZ_CHECK(whole.status >= 0 && whole.status <= 999);
    if (head_request) HALYX_FUZZ_CHECK(whole.body.empty());
  }
  return 0;
}
