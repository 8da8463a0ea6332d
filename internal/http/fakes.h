// In-memory stand-ins for tests of handlers and middleware: a response writer
// that records what it is given and a request builder.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/http/request.h"
#include "internal/http/response.h"

namespace halyx::http {

// Records status, header (as of the first write or write_header), body and
// flushes. Safe to read from another thread while a handler streams into it.
class RecordingWriter : public ResponseWriter {
 public:
  Header& header() override { return header_; }
  void write_header(int status) override;
  errs::Status write(std::string_view data) override;
  errs::Status flush() override;
  int status() const override;
  int64_t written() const override;

  // The status the client would see: 200 when nothing set it.
  int code() const;
  // The header as sent with the status line.
  Header sent_header() const;
  std::string body() const;
  int flushes() const;
  // Blocks until the body holds at least n bytes or the timeout passes.
  bool wait_body(size_t n, std::chrono::milliseconds timeout) const;

  // Makes the next writes fail with err (a client that went away).
  void fail_writes(errs::Error err);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Header header_;
  Header sent_;
  int status_ = 0;
  std::string body_;
  int flushes_ = 0;
  errs::Error write_err_;
};

// Builds a request as the server would hand it to a handler.
class RequestBuilder {
 public:
  RequestBuilder(std::string method, std::string target);
  RequestBuilder& header(std::string_view name, std::string_view value);
  // Sets the body and its Content-Length.
  RequestBuilder& body(std::string data);
  RequestBuilder& body(std::shared_ptr<Body> body, int64_t content_length = -1);
  RequestBuilder& remote_addr(std::string addr);
  RequestBuilder& host(std::string host);
  RequestBuilder& context(ctx::Context c);
  RequestBuilder& path_value(std::string_view name, std::string value);
  Request build() const;

 private:
  Request req_;
};

}  // namespace halyx::http
