// MCP messages over stdio: newline-delimited JSON-RPC read with a bound on
// every line, and the client that matches answers to its requests and
// answers the server's own requests. A fake server here reads the client's
// first request and answers with the fuzzer's bytes; the line reader must
// give back every line exactly, and the client must end cleanly whatever
// the server sent.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "fuzz/fuzz_check.h"
#include "internal/mcpwire/mcpwire.h"

namespace mcpwire = halyx::mcpwire;

namespace {

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t k = ::write(fd, data.data(), data.size());
    if (k <= 0) return false;
    data.remove_prefix(static_cast<size_t>(k));
  }
  return true;
}

void check_line_reader(std::string_view text, size_t limit) {
  int fds[2];
  HALYX_FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
  HALYX_FUZZ_CHECK(write_all(fds[1], text));
  ::close(fds[1]);
  int wake[2];
  HALYX_FUZZ_CHECK(::pipe(wake) == 0);
  mcpwire::LineReader reader(fds[0], limit);
  std::string joined;
  bool too_large = false;
  for (;;) {
    auto line = reader.next(wake[0]);
    if (!line) {
      too_large = halyx::errs::is(line.error(), mcpwire::ErrMessageTooLarge);
      HALYX_FUZZ_CHECK(too_large);
      break;
    }
    if (!*line) break;
    HALYX_FUZZ_CHECK((*line)->size() <= limit && (*line)->find('\n') == std::string::npos);
    joined += **line;
    joined += '\n';
  }
  // Unless a line was too long, the lines are the input, cut at its line feeds.
  if (!too_large) {
    std::string want(text);
    if (!want.empty() && want.back() != '\n') want += '\n';
    HALYX_FUZZ_CHECK(joined == want);
  }
  ::close(fds[0]);
  ::close(wake[0]);
  ::close(wake[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  halyx::fuzz::Input in{halyx::fuzz::bytes(data, size)};
  const uint8_t mode = in.take();
  const std::string text(in.rest);
  check_line_reader(text, (mode & 1) ? 32 : mcpwire::maxStdioMessageSize);

  int to_client[2], to_server[2];
  HALYX_FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM, 0, to_client) == 0);
  HALYX_FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM, 0, to_server) == 0);
  // The fake server: takes the client's first request line, then answers
  // with the input and hangs up.
  std::thread server([&] {
    char c;
    while (::read(to_server[1], &c, 1) == 1 && c != '\n') {
    }
    write_all(to_client[1], text);
    ::shutdown(to_client[1], SHUT_WR);
  });
  {
    mcpwire::Client client(to_client[0], to_server[0]);
    auto [c, cancel] = halyx::ctx::with_timeout(halyx::ctx::background(), std::chrono::seconds(20));
    halyx::ctx::CancelGuard guard(cancel);
    auto result = (mode & 2) ? client.callTool(c, "search", R"({"q":"x"})")
                             : client.request(c, "tools/list", std::nullopt);
    if (!result) {
      // Answered with an error, or the connection ended first.
      const auto* rpc = mcpwire::rpcError(result.error());
      HALYX_FUZZ_CHECK(rpc != nullptr || halyx::errs::is(result.error(), mcpwire::ErrConnectionClosed) ||
                       !result.error().message().empty());
    }
    (void)client.close();
  }
  server.join();
  ::close(to_client[1]);
  ::close(to_server[1]);
  return 0;
}
