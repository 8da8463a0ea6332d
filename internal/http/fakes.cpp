#include "internal/http/fakes.h"

namespace halyx::http {

void RecordingWriter::write_header(int status) {
  std::lock_guard lock(mu_);
  if (status_ != 0) return;
  status_ = status;
  sent_ = header_;
}

errs::Status RecordingWriter::write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (status_ == 0) {
    status_ = 200;
    sent_ = header_;
  }
  if (write_err_) return errs::fail(write_err_);
  if (!body_allowed_for_status(status_)) return errs::fail(ErrBodyNotAllowed);
  body_.append(data);
  cv_.notify_all();
  return {};
}

errs::Status RecordingWriter::flush() {
  std::lock_guard lock(mu_);
  if (status_ == 0) {
    status_ = 200;
    sent_ = header_;
  }
  ++flushes_;
  if (write_err_) return errs::fail(write_err_);
  return {};
}

int RecordingWriter::status() const {
  std::lock_guard lock(mu_);
  return status_;
}

int64_t RecordingWriter::written() const {
  std::lock_guard lock(mu_);
  return static_cast<int64_t>(body_.size());
}

int RecordingWriter::code() const {
  std::lock_guard lock(mu_);
  return status_ == 0 ? 200 : status_;
}

Header RecordingWriter::sent_header() const {
  std::lock_guard lock(mu_);
  return status_ == 0 ? header_ : sent_;
}

std::string RecordingWriter::body() const {
  std::lock_guard lock(mu_);
  return body_;
}

int RecordingWriter::flushes() const {
  std::lock_guard lock(mu_);
  return flushes_;
}

bool RecordingWriter::wait_body(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return body_.size() >= n; });
}

void RecordingWriter::fail_writes(errs::Error err) {
  std::lock_guard lock(mu_);
  write_err_ = std::move(err);
}

RequestBuilder::RequestBuilder(std::string method, std::string target) {
  req_.method = std::move(method);
  req_.target = std::move(target);
  req_.host = "127.0.0.1:3939";
  req_.remote_addr = "127.0.0.1:50000";
  if (auto parsed = parse_target(req_.target)) {
    req_.path = parsed->path;
    req_.raw_query = parsed->raw_query;
    if (!parsed->host.empty()) req_.host = parsed->host;
  } else {
    req_.path = req_.target;
  }
}

RequestBuilder& RequestBuilder::header(std::string_view name, std::string_view value) {
  if (canonical_key(name) == "Host") {
    req_.host = std::string(value);
  } else {
    req_.header.add(name, value);
  }
  return *this;
}

RequestBuilder& RequestBuilder::body(std::string data) {
  req_.content_length = static_cast<int64_t>(data.size());
  req_.body = string_body(std::move(data));
  return *this;
}

RequestBuilder& RequestBuilder::body(std::shared_ptr<Body> body, int64_t content_length) {
  req_.body = body ? std::move(body) : empty_body();
  req_.content_length = content_length;
  return *this;
}

RequestBuilder& RequestBuilder::remote_addr(std::string addr) {
  req_.remote_addr = std::move(addr);
  return *this;
}

RequestBuilder& RequestBuilder::host(std::string host) {
  req_.host = std::move(host);
  return *this;
}

RequestBuilder& RequestBuilder::context(ctx::Context c) {
  req_.context = std::move(c);
  return *this;
}

RequestBuilder& RequestBuilder::path_value(std::string_view name, std::string value) {
  req_.set_path_value(name, std::move(value));
  return *this;
}

Request RequestBuilder::build() const { return req_; }

}  // namespace halyx::http
