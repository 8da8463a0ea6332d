#include "internal/inprocess/inprocess.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "internal/http/body.h"

namespace halyx::inprocess {
namespace {

// One-shot event for ordering the handler thread against the test.
struct Event {
  std::mutex mu;
  std::condition_variable cv;
  bool set = false;
  void fire() {
    {
      std::lock_guard lock(mu);
      set = true;
    }
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return set; });
  }
};

TEST(Transport, ServesThroughTheHandlerWithTheServiceTokenAndStreamsTheBody) {
  std::string seen_target, seen_path, seen_query, seen_auth, seen_body;
  Event more;
  Transport t(
      [&](http::ResponseWriter& w, http::Request& r) {
        seen_target = r.target;
        seen_path = r.path;
        seen_query = r.raw_query;
        seen_auth = r.header.get("Authorization");
        seen_body = *http::read_all(*r.body);
        w.header().set("X-Kind", "probe");
        w.write_header(201);
        w.header().set("X-Late", "ignored");
        ASSERT_TRUE(w.write("first "));
        more.wait();
        ASSERT_TRUE(w.write("second"));
      },
      "service-secret");
  httpclient::Request req;
  req.method = "POST";
  req.url = "http://ignored.example:9/v1/chat%20x/completions?a=1&b=%2F";
  req.header.set("Authorization", "Bearer caller");
  req.body = R"({"model":"m"})";
  auto resp = t.Do(ctx::background(), std::move(req));
  ASSERT_TRUE(resp) << resp.error().message();
  // The status arrives while the handler is still writing.
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->header.get("X-Kind"), "probe");
  EXPECT_EQ(resp->header.get("X-Late"), "");
  char buf[6];
  ASSERT_EQ(*resp->body->read(buf, sizeof buf), 6u);
  EXPECT_EQ(std::string(buf, 6), "first ");
  more.fire();
  EXPECT_EQ(*http::read_all(*resp->body), "second");
  ASSERT_TRUE(resp->body->close());
  EXPECT_EQ(seen_target, "/v1/chat%20x/completions?a=1&b=%2F");
  EXPECT_EQ(seen_path, "/v1/chat x/completions");
  EXPECT_EQ(seen_query, "a=1&b=%2F");
  EXPECT_EQ(seen_auth, "Bearer service-secret");
  EXPECT_EQ(seen_body, R"({"model":"m"})");
}

TEST(Transport, AHandlerThatWritesNothingAnswers200WithAnEmptyBody) {
  Transport t([](http::ResponseWriter&, http::Request&) {}, "t");
  auto resp = t.Do(ctx::background(), httpclient::Request{.url = "/health"});
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(*http::read_all(*resp->body), "");
}

TEST(Transport, EndsTheHandlerWhenTheCallerGivesUp) {
  // Before the status: Do returns the context's error once the handler, whose
  // context ended too, has returned.
  std::atomic<bool> returned{false};
  Event started;
  Transport waiting(
      [&](http::ResponseWriter&, http::Request& r) {
        started.fire();
        r.context.wait();
        returned = true;
      },
      "t");
  auto [c, cancel] = ctx::with_cancel(ctx::background());
  std::thread canceller([&started, cancel = cancel] {
    started.wait();
    cancel();
  });
  auto refused = waiting.Do(c, httpclient::Request{.url = "/v1/slow"});
  canceller.join();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errs::is(refused.error(), ctx::ErrCanceled));
  EXPECT_TRUE(returned);

  // Mid-stream: dropping the body makes the handler's next write fail and
  // waits for it to return.
  std::atomic<bool> write_failed{false};
  Transport streaming(
      [&](http::ResponseWriter& w, http::Request&) {
        while (w.write("tick\n")) {
        }
        write_failed = true;
      },
      "t");
  auto resp = streaming.Do(ctx::background(), httpclient::Request{.url = "/v1/stream"});
  ASSERT_TRUE(resp);
  char buf[5];
  ASSERT_EQ(*resp->body->read(buf, sizeof buf), 5u);
  resp->body.reset();
  EXPECT_TRUE(write_failed);
}

}  // namespace
}  // namespace halyx::inprocess
