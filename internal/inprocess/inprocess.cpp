#include "internal/inprocess/inprocess.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "internal/http/pipe.h"

namespace halyx::inprocess {

namespace {

// What the handler thread and the caller share: the status line once written
// and the thread itself, joined by whoever ends the exchange.
struct Exchange {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<httpclient::Response> response;
  std::thread handler;
  ctx::CancelFunc cancel;
  std::shared_ptr<http::PipeReader> reader;
  std::shared_ptr<http::PipeWriter> writer;

  // Ends the handler's writes and its context, then waits for it.
  void finish() {
    (void)reader->close();
    cancel();
    if (handler.joinable()) handler.join();
  }
};

class StreamWriter : public http::ResponseWriter {
 public:
  explicit StreamWriter(Exchange& ex) : ex_(ex) {}
  http::Header& header() override { return header_; }
  void write_header(int status) override {
    if (status_ != 0) return;
    status_ = status;
    httpclient::Response resp;
    resp.status = status;
    resp.status_text = fmt::format("{} {}", status, http::status_text(status));
    resp.proto = "HTTP/1.1";
    resp.header = header_;  // later changes by the handler are not seen
    resp.body = ex_.reader;
    {
      std::lock_guard lock(ex_.mu);
      ex_.response = std::move(resp);
    }
    ex_.cv.notify_all();
  }
  errs::Status write(std::string_view data) override {
    write_header(200);
    if (data.empty()) return {};
    auto status = ex_.writer->write(data);
    if (status) written_ += static_cast<int64_t>(data.size());
    return status;
  }
  errs::Status flush() override {
    write_header(200);
    return {};
  }
  int status() const override { return status_; }
  int64_t written() const override { return written_; }

 private:
  Exchange& ex_;
  http::Header header_;
  int status_ = 0;
  int64_t written_ = 0;
};

// The response body: the pipe's read end, which on close or destruction also
// ends the exchange so the handler thread never outlives its reader.
class ExchangeBody : public http::Body {
 public:
  explicit ExchangeBody(std::shared_ptr<Exchange> ex) : ex_(std::move(ex)) {}
  ~ExchangeBody() override { ex_->finish(); }
  errs::Result<size_t> read(char* buf, size_t n) override { return ex_->reader->read(buf, n); }
  errs::Status close() override {
    ex_->finish();
    return {};
  }

 private:
  std::shared_ptr<Exchange> ex_;
};

}  // namespace

Transport::Transport(http::Handler handler, std::string token)
    : handler_(std::move(handler)), token_(std::move(token)) {}

errs::Result<httpclient::Response> Transport::Do(const ctx::Context& c, httpclient::Request req) {
  auto url = boost::urls::parse_uri_reference(req.url);
  if (!url) return errs::fail(errs::New(fmt::format("parse url {}: {}", req.url, url.error().message())));
  http::Request r;
  r.method = req.method;
  r.path = url->path().empty() ? "/" : std::string(url->path());
  r.raw_query = std::string(url->encoded_query());
  r.target = std::string(url->encoded_path().empty() ? "/" : url->encoded_path());
  if (url->has_query()) r.target += "?" + r.raw_query;
  r.header = std::move(req.header);
  r.header.set("Authorization", "Bearer " + token_);
  r.host = "127.0.0.1";
  r.remote_addr = "127.0.0.1:0";
  if (req.body_stream) {
    r.body = std::move(req.body_stream);
    r.content_length = req.content_length;
  } else {
    r.content_length = static_cast<int64_t>(req.body.size());
    r.body = http::string_body(std::move(req.body));
  }

  auto ex = std::make_shared<Exchange>();
  auto [handler_ctx, cancel] = ctx::with_cancel(c);
  r.context = handler_ctx;
  ex->cancel = cancel;
  std::tie(ex->reader, ex->writer) = http::make_pipe();
  ex->handler = std::thread([ex = ex.get(), handler = &handler_, r = std::move(r)]() mutable {
    StreamWriter w(*ex);
    (*handler)(w, r);
    w.write_header(200);
    ex->writer->close();
  });

  auto wake = c.on_done([ex] {
    { std::lock_guard sync(ex->mu); }
    ex->cv.notify_all();
  });
  std::unique_lock lock(ex->mu);
  ex->cv.wait(lock, [&] { return ex->response.has_value() || c.done(); });
  // A caller that has given up gets its context's error, even when the
  // handler managed to answer in the meantime.
  if (c.done()) {
    lock.unlock();
    ex->finish();
    return errs::fail(c.err());
  }
  httpclient::Response resp = std::move(*ex->response);
  lock.unlock();
  resp.body = std::make_shared<ExchangeBody>(ex);
  resp.url = req.url;
  return resp;
}

}  // namespace halyx::inprocess
