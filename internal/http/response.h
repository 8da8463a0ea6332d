// The response side of a handler: the writer interface, handlers and status
// texts.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/errs/errs.h"
#include "internal/http/header.h"
#include "internal/http/request.h"

namespace halyx::http {

inline const errs::Error& ErrBodyNotAllowed =
    errs::sentinel("http: request method or response status code does not allow body");
inline const errs::Error& ErrContentLength = errs::sentinel("http: wrote more than the declared Content-Length");
inline const errs::Error& ErrHijacked = errs::sentinel("http: connection has been hijacked");
inline const errs::Error& ErrNotSupported = errs::sentinel("feature not supported");

// A connection taken over from the server: the socket (owned; closed when this
// is destroyed unless released) and the bytes the server had already read from
// it but not used.
class HijackedConn {
 public:
  HijackedConn() = default;
  HijackedConn(int fd, std::string buffered, std::string remote_addr)
      : fd_(fd), buffered_(std::move(buffered)), remote_addr_(std::move(remote_addr)) {}
  HijackedConn(HijackedConn&& o) noexcept;
  HijackedConn& operator=(HijackedConn&& o) noexcept;
  HijackedConn(const HijackedConn&) = delete;
  HijackedConn& operator=(const HijackedConn&) = delete;
  ~HijackedConn();

  int fd() const { return fd_; }
  // Gives up ownership of the socket.
  int release();
  const std::string& buffered() const { return buffered_; }
  const std::string& remote_addr() const { return remote_addr_; }

 private:
  int fd_ = -1;
  std::string buffered_;
  std::string remote_addr_;
};

// What a handler writes its response through. Header fields set after the
// header was written are ignored. write implies write_header(200). flush sends
// everything written so far to the client at once (event streams).
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  virtual Header& header() = 0;
  // Sets the status; only the first call counts.
  virtual void write_header(int status) = 0;
  virtual errs::Status write(std::string_view data) = 0;
  virtual errs::Status flush() = 0;

  // The status written, or 0 before write_header/write.
  virtual int status() const = 0;
  // Body bytes accepted by write so far.
  virtual int64_t written() const = 0;
  bool header_written() const { return status() != 0; }

  // Takes the connection over (protocol upgrades). Only before anything was
  // written; afterwards the writer is unusable. Fails with ErrNotSupported
  // where the writer has no connection.
  virtual errs::Result<HijackedConn> hijack() { return errs::fail(ErrNotSupported); }

  // The writer this one wraps, if any.
  virtual ResponseWriter* unwrap() { return nullptr; }
};

// Forwards everything to another writer; middleware derives from it and
// overrides what it observes or changes.
class WrappedWriter : public ResponseWriter {
 public:
  explicit WrappedWriter(ResponseWriter& inner) : inner_(inner) {}
  Header& header() override { return inner_.header(); }
  void write_header(int status) override { inner_.write_header(status); }
  errs::Status write(std::string_view data) override { return inner_.write(data); }
  errs::Status flush() override { return inner_.flush(); }
  int status() const override { return inner_.status(); }
  int64_t written() const override { return inner_.written(); }
  errs::Result<HijackedConn> hijack() override { return inner_.hijack(); }
  ResponseWriter* unwrap() override { return &inner_; }

 protected:
  ResponseWriter& inner_;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// The reason phrase of a status code ("Not Found"), or "" for an unknown code.
std::string_view status_text(int status);

// Whether a response with this status may carry a body (not 1xx, 204, 304).
bool body_allowed_for_status(int status);

// Writes a plain-text error reply: the message and a newline, with
// Content-Type "text/plain; charset=utf-8" and "X-Content-Type-Options: nosniff".
void write_error(ResponseWriter& w, std::string_view message, int status);

}  // namespace halyx::http
