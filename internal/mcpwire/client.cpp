#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "internal/mcpwire/mcpwire.h"

namespace halyx::mcpwire {

namespace {

constexpr size_t readChunk = 64 * 1024;

void wake(int fd) {
  uint64_t one = 1;
  (void)::write(fd, &one, sizeof one);
}

// Waits until fd is ready for `events` or wake_fd is readable; false for
// the latter.
bool await_fd(int fd, short events, int wake_fd) {
  pollfd p[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
  while (true) {
    int n = ::poll(p, 2, -1);
    if (n >= 0) break;
    if (errno != EINTR) return false;
  }
  return p[1].revents == 0;
}

rawjson::Value text_value(std::string_view s) { return rawjson::Value::string(std::string(s)); }

}  // namespace

const RPCError* rpcError(const errs::Error& err) { return errs::as<RPCError>(err); }

errs::Result<std::optional<std::string>> LineReader::next(int wake_fd) {
  while (true) {
    size_t nl = buf_.find('\n', scanned_);
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      scanned_ = 0;
      return std::optional<std::string>(std::move(line));
    }
    scanned_ = buf_.size();
    if (buf_.size() > limit_) return errs::fail(ErrMessageTooLarge);
    if (eof_) {
      if (buf_.empty()) return std::optional<std::string>();
      std::string line = std::move(buf_);
      buf_.clear();
      scanned_ = 0;
      return std::optional<std::string>(std::move(line));
    }
    if (!await_fd(fd_, POLLIN, wake_fd)) return errs::fail(ErrConnectionClosed);
    // Never hold more than one byte past the limit of a line.
    size_t want = std::min(readChunk, limit_ + 1 - buf_.size());
    size_t old = buf_.size();
    buf_.resize(old + want);
    ssize_t n = ::read(fd_, buf_.data() + old, want);
    if (n < 0) {
      buf_.resize(old);
      if (errno == EINTR || errno == EAGAIN) continue;
      return errs::fail(errs::from_errno(errno, "read"));
    }
    buf_.resize(old + static_cast<size_t>(n));
    if (n == 0) eof_ = true;
  }
}

Client::Client(int read_fd, int write_fd, std::function<errs::Status()> close_input)
    : read_fd_(read_fd),
      write_fd_(write_fd),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      close_input_(std::move(close_input)) {
  int flags = ::fcntl(write_fd_, F_GETFL);
  if (flags >= 0) (void)::fcntl(write_fd_, F_SETFL, flags | O_NONBLOCK);
  reader_.go([this](const ctx::Context& c) { readLoop(c); });
}

Client::~Client() {
  (void)close();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Client::readLoop(const ctx::Context&) {
  LineReader lines(read_fd_);
  errs::Error cause;
  while (true) {
    auto line = lines.next(wake_fd_);
    if (!line) {
      if (!errs::is(line.error(), ErrConnectionClosed)) cause = line.error();
      break;
    }
    if (!*line) break;
    dispatch(**line);
  }
  endAll(cause);
}

void Client::endAll(const errs::Error& cause) {
  std::map<int64_t, std::shared_ptr<Pending>> pending;
  {
    std::lock_guard lock(mu_);
    ended_flag_ = true;
    end_cause_ = cause;
    pending.swap(pending_);
  }
  errs::Error err = cause ? errs::join(ErrConnectionClosed, cause) : ErrConnectionClosed;
  for (auto& [id, p] : pending) {
    p->result = errs::fail(err);
    p->done.fire();
  }
  ended_.fire();
}

void Client::dispatch(std::string_view line) {
  if (rawjson::trim_space(line).empty()) return;
  auto parsed = rawjson::parse(line);
  // Lines that are not JSON-RPC messages are skipped, as servers may log.
  if (!parsed || !parsed->is_object()) return;
  rawjson::Value& msg = *parsed;
  const rawjson::Value* method = msg.find("method");
  const rawjson::Value* id = msg.find("id");
  if (method != nullptr) {
    if (id == nullptr || id->is_null()) return;  // a notification: nothing to answer
    // Requests from the server: this client offers no capabilities but ping.
    rawjson::Value reply = rawjson::Value::object();
    reply.set("jsonrpc", text_value("2.0"));
    reply.set("id", *id);
    if (method->is_string() && method->text() == "ping") {
      reply.set("result", rawjson::Value::object());
    } else {
      rawjson::Value error = rawjson::Value::object();
      error.set("code", rawjson::Value::number(int64_t{-32601}));
      error.set("message", text_value("Method not found"));
      reply.set("error", std::move(error));
    }
    auto [c, cancel] = ctx::with_timeout(ctx::background(), std::chrono::seconds(5));
    (void)writeLine(c, rawjson::write(reply));
    cancel();
    return;
  }
  if (id == nullptr || !id->is_number()) return;
  auto key = id->to_int64();
  if (!key) return;
  std::shared_ptr<Pending> p;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(*key);
    if (it == pending_.end()) return;
    p = it->second;
    pending_.erase(it);
  }
  if (const rawjson::Value* error = msg.find("error"); error != nullptr && !error->is_null()) {
    RPCError e;
    if (const auto* code = error->find("code"); code != nullptr) e.Code = code->to_int64().value_or(0);
    if (const auto* m = error->find("message"); m != nullptr && m->is_string()) e.Message = m->text();
    if (e.Message.empty()) e.Message = "mcp server error";
    p->result = errs::fail(errs::typed(std::move(e)));
  } else if (rawjson::Value* result = msg.find("result"); result != nullptr && result->is_object()) {
    p->result = std::move(*result);
  } else {
    p->result = errs::fail("mcp response has no result object");
  }
  p->done.fire();
}

errs::Status Client::writeLine(const ctx::Context& c, const std::string& line) {
  std::string data = line;
  data.push_back('\n');
  std::lock_guard lock(write_mu_);
  if (input_closed_) return errs::fail(ErrConnectionClosed);
  size_t off = 0;
  // A context that ends wakes the wait below through its own descriptor.
  int cancel_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (cancel_fd < 0) return errs::fail(errs::from_errno(errno, "eventfd"));
  auto reg = c.on_done([cancel_fd] { wake(cancel_fd); });
  errs::Status out;
  while (off < data.size()) {
    {
      std::lock_guard l(mu_);
      if (ended_flag_) {
        out = errs::fail(ErrConnectionClosed);
        break;
      }
    }
    ssize_t n = ::send(write_fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(write_fd_, data.data() + off, data.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p[3] = {{write_fd_, POLLOUT, 0}, {wake_fd_, POLLIN, 0}, {cancel_fd, POLLIN, 0}};
      while (::poll(p, 3, -1) < 0 && errno == EINTR) {
      }
      if (p[1].revents != 0) {
        out = errs::fail(ErrConnectionClosed);
        break;
      }
      if (p[2].revents != 0) {
        out = errs::fail(c.err());
        break;
      }
      continue;
    }
    out = errs::fail(errs::join(ErrConnectionClosed, errs::from_errno(errno, "write")));
    break;
  }
  reg.reset();
  ::close(cancel_fd);
  return out;
}

errs::Result<rawjson::Value> Client::request(const ctx::Context& c, std::string_view method,
                                             std::optional<rawjson::Value> params) {
  if (c.done()) return errs::fail(c.err());
  auto p = std::make_shared<Pending>();
  int64_t id = 0;
  {
    std::lock_guard lock(mu_);
    if (ended_flag_) return errs::fail(ErrConnectionClosed);
    id = next_id_++;
    pending_[id] = p;
  }
  rawjson::Value msg = rawjson::Value::object();
  msg.set("jsonrpc", text_value("2.0"));
  msg.set("id", rawjson::Value::number(id));
  msg.set("method", text_value(method));
  if (params) msg.set("params", std::move(*params));
  auto forget = [&] {
    std::lock_guard lock(mu_);
    pending_.erase(id);
  };
  if (auto st = writeLine(c, rawjson::write(msg, {.escape_html = false})); !st) {
    forget();
    return errs::fail(st.error());
  }
  if (!p->done.wait(c)) {
    forget();
    return errs::fail(c.err());
  }
  return std::move(p->result);
}

errs::Status Client::notify(const ctx::Context& c, std::string_view method, std::optional<rawjson::Value> params) {
  rawjson::Value msg = rawjson::Value::object();
  msg.set("jsonrpc", text_value("2.0"));
  msg.set("method", text_value(method));
  if (params) msg.set("params", std::move(*params));
  return writeLine(c, rawjson::write(msg, {.escape_html = false}));
}

errs::Status Client::initialize(const ctx::Context& c) {
  rawjson::Value info = rawjson::Value::object();
  info.set("name", text_value(clientName));
  info.set("version", text_value(clientVersion));
  rawjson::Value params = rawjson::Value::object();
  params.set("protocolVersion", text_value(clientProtocolVersion));
  params.set("capabilities", rawjson::Value::object());
  params.set("clientInfo", std::move(info));
  auto result = request(c, "initialize", std::move(params));
  if (!result) return errs::fail(result.error());
  return notify(c, "notifications/initialized", std::nullopt);
}

errs::Result<std::vector<rawjson::Value>> Client::listTools(const ctx::Context& c) {
  std::vector<rawjson::Value> tools;
  std::string cursor;
  while (true) {
    std::optional<rawjson::Value> params;
    if (!cursor.empty()) {
      params = rawjson::Value::object();
      params->set("cursor", text_value(cursor));
    }
    auto page = request(c, "tools/list", std::move(params));
    if (!page) return errs::fail(page.error());
    if (rawjson::Value* list = page->find("tools"); list != nullptr && list->is_array()) {
      for (auto& t : list->items()) tools.push_back(std::move(t));
    }
    const rawjson::Value* next = page->find("nextCursor");
    if (next == nullptr || !next->is_string() || next->text().empty()) break;
    cursor = next->text();
  }
  return tools;
}

errs::Result<rawjson::Value> Client::callTool(const ctx::Context& c, std::string_view name,
                                              std::string_view arguments) {
  rawjson::Value params = rawjson::Value::object();
  params.set("name", text_value(name));
  if (!arguments.empty()) {
    auto args = rawjson::parse(arguments);
    if (!args) return errs::fail("decode tool arguments: invalid JSON");
    params.set("arguments", std::move(*args));
  }
  return request(c, "tools/call", std::move(params));
}

errs::Status Client::close() {
  std::call_once(close_once_, [this] {
    wake(wake_fd_);
    reader_.close();
    ::close(read_fd_);
    // No writer is mid-send once the lock is held (the wake above ends their
    // waits), and none starts after: the input can be closed safely.
    {
      std::lock_guard lock(write_mu_);
      input_closed_ = true;
    }
    errs::Status st;
    if (close_input_) {
      st = close_input_();
    } else if (::close(write_fd_) != 0) {
      st = errs::fail(errs::from_errno(errno, "close"));
    }
    close_result_ = st;
  });
  return close_result_;
}

}  // namespace halyx::mcpwire
