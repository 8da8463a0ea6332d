// The client side of MCP over a pair of byte streams: newline-delimited
// JSON-RPC 2.0 messages, one per line, with a bound on every line read. A
// Client multiplexes concurrent requests over one connection by request id,
// answers the few requests a server may send back, and reports a distinct
// error when the connection ends under a request.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/ctx/oneshot.h"
#include "internal/errs/errs.h"
#include "internal/rawjson/rawjson.h"
#include "internal/taskgroup/taskgroup.h"

namespace halyx::mcpwire {

// The most bytes one message line may hold before its newline.
inline constexpr size_t maxStdioMessageSize = 8388608;

inline const errs::Error& ErrMessageTooLarge = errs::sentinel("mcp stdio message is too large");
inline const errs::Error& ErrConnectionClosed = errs::sentinel("mcp connection closed");

// The protocol revision this client asks for, and how it names itself.
inline constexpr std::string_view clientProtocolVersion = "2025-06-18";
inline constexpr std::string_view clientName = "quav-halyx";
inline constexpr std::string_view clientVersion = "1";

// A JSON-RPC error answered by the server.
struct RPCError {
  int64_t Code = 0;
  std::string Message;
  std::string Error() const { return Message; }
};
// The server's JSON-RPC error in err's chain, or null.
const RPCError* rpcError(const errs::Error& err);

// Reads lines from a descriptor. A line may hold up to `limit` bytes before
// its newline; one byte more fails with ErrMessageTooLarge.
class LineReader {
 public:
  explicit LineReader(int fd, size_t limit = maxStdioMessageSize) : fd_(fd), limit_(limit) {}
  // The next line without its newline; nullopt at the end of the data (a
  // last line without newline is still delivered). Blocks until data comes
  // or wake_fd becomes readable (then ErrConnectionClosed).
  errs::Result<std::optional<std::string>> next(int wake_fd);

 private:
  int fd_;
  size_t limit_;
  std::string buf_;
  size_t scanned_ = 0;
  bool eof_ = false;
};

class Client {
 public:
  // Takes the descriptors: the server's output is read from read_fd, requests
  // are written to write_fd. close_input, when given, ends the writing side
  // (and whatever it belongs to) instead of closing write_fd.
  Client(int read_fd, int write_fd, std::function<errs::Status()> close_input = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One request; the result object, the server's error (rpcError) or
  // ErrConnectionClosed when the connection ends first.
  errs::Result<rawjson::Value> request(const ctx::Context& c, std::string_view method,
                                       std::optional<rawjson::Value> params);
  errs::Status notify(const ctx::Context& c, std::string_view method, std::optional<rawjson::Value> params);

  // The handshake: "initialize" with no client capabilities, then the
  // initialized notification.
  errs::Status initialize(const ctx::Context& c);
  // Every page of "tools/list", tools in the server's order.
  errs::Result<std::vector<rawjson::Value>> listTools(const ctx::Context& c);
  // "tools/call" with the arguments as raw JSON (no member when empty).
  errs::Result<rawjson::Value> callTool(const ctx::Context& c, std::string_view name, std::string_view arguments);

  // Fires when the connection has ended (the server's output ended or broke,
  // or close was called).
  ctx::OneShot ended() const { return ended_; }
  // Stops reading, closes the server's output and then its input; the first
  // result is kept. In-flight requests fail with ErrConnectionClosed.
  errs::Status close();

 private:
  struct Pending {
    ctx::OneShot done;
    errs::Result<rawjson::Value> result = rawjson::Value();
  };
  void readLoop(const ctx::Context& c);
  void dispatch(std::string_view line);
  errs::Status writeLine(const ctx::Context& c, const std::string& line);
  void endAll(const errs::Error& cause);

  int read_fd_;
  int write_fd_;
  int wake_fd_;
  std::function<errs::Status()> close_input_;
  std::mutex write_mu_;
  bool input_closed_ = false;  // guarded by write_mu_
  std::mutex mu_;
  int64_t next_id_ = 1;
  std::map<int64_t, std::shared_ptr<Pending>> pending_;
  bool ended_flag_ = false;
  errs::Error end_cause_;
  ctx::OneShot ended_;
  std::once_flag close_once_;
  errs::Status close_result_;
  taskgroup::Group reader_;
};

}  // namespace halyx::mcpwire
