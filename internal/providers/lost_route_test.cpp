#include "internal/providers/lost_route.h"

#include <deque>
#include <thread>

#include <gtest/gtest.h>

#include "internal/http/pipe.h"

namespace halyx::providers {
namespace {

// An upstream body that yields scripted pieces and then blocks until the call
// context ends, failing as a transport does when its request is cancelled.
class ScriptedBody : public http::Body {
 public:
  ScriptedBody(ctx::Context c, std::deque<std::string> pieces, bool end = false)
      : ctx_(std::move(c)), pieces_(std::move(pieces)), end_(end) {}
  errs::Result<size_t> read(char* buf, size_t n) override {
    if (!pieces_.empty()) {
      std::string& p = pieces_.front();
      size_t k = std::min(n, p.size());
      std::copy_n(p.data(), k, buf);
      p.erase(0, k);
      if (p.empty()) pieces_.pop_front();
      return k;
    }
    if (end_) return size_t{0};
    ctx_.wait();
    return errs::fail(ctx_.err());
  }
  errs::Status close() override {
    closed = true;
    return {};
  }
  bool closed = false;

 private:
  ctx::Context ctx_;
  std::deque<std::string> pieces_;
  bool end_;
};

struct Call {
  ctx::Context lost;
  ctx::CancelFunc fire;
  std::shared_ptr<ScriptedBody> upstream;
};

errs::Result<Response> call(Call& c, const ctx::Context& parent, std::string content_type, std::deque<std::string> pieces,
                            bool end = false) {
  return invokeUntilLost(parent, c.lost, [&](const ctx::Context& call_ctx) -> errs::Result<Response> {
    Response r;
    r.StatusCode = 200;
    r.Headers.set("Content-Type", content_type);
    c.upstream = std::make_shared<ScriptedBody>(call_ctx, std::move(pieces), end);
    r.Body = c.upstream;
    return r;
  });
}

Call new_call() {
  auto [lost, fire] = ctx::with_cancel(ctx::background());
  return Call{lost, fire, nullptr};
}

// Reads everything with a small buffer, firing the loss once `fire_after` bytes arrived.
std::pair<std::string, errs::Error> drain(http::Body& body, Call& c, size_t fire_after, size_t buf_size = 10) {
  std::string out;
  std::vector<char> buf(buf_size);
  bool fired = false;
  while (true) {
    if (!fired && out.size() >= fire_after) {
      c.fire();
      fired = true;
    }
    auto n = body.read(buf.data(), buf.size());
    if (!n) return {out, n.error()};
    if (*n == 0) return {out, {}};
    out.append(buf.data(), *n);
  }
}

TEST(LostRoute, EventStreamEndsWithLostEvent) {
  const std::string& event = clusterWorkerLostEvent();
  EXPECT_EQ(event,
            "data: {\"error\":{\"code\":\"CLUSTER_WORKER_LOST\",\"message\":\"A Mac running this model stopped. Load the "
            "model again.\",\"messageKey\":\"error.cluster.worker.lost\",\"type\":\"api_error\"}}\n\n");
  struct Case {
    std::string name;
    std::deque<std::string> pieces;
    std::string want_prefix;
  } cases[] = {
      {"cut at an event boundary", {"data: a\n\n"}, "data: a\n\n"},
      {"cut inside an event", {"data: a\n\ndata: b"}, "data: a\n\ndata: b\n\n"},
      {"nothing sent yet", {}, ""},
  };
  for (auto& c : cases) {
    auto cl = new_call();
    size_t sent = 0;
    for (auto& p : c.pieces) sent += p.size();
    auto r = call(cl, ctx::background(), "text/event-stream; charset=utf-8", c.pieces);
    ASSERT_TRUE(r) << c.name;
    auto [out, err] = drain(*r->Body, cl, sent);
    EXPECT_FALSE(err) << c.name << ": " << err.message();
    EXPECT_EQ(out, c.want_prefix + event) << c.name;
    auto again = r->Body->read(std::vector<char>(4).data(), 4);
    EXPECT_TRUE(again && *again == 0);
    EXPECT_TRUE(r->Body->close());
    EXPECT_TRUE(cl.upstream->closed);
  }
}

TEST(LostRoute, JSONBodyFailsAndNormalEndsStayNormal) {
  auto cl = new_call();
  auto r = call(cl, ctx::background(), "application/json", {"{\"a\":"});
  ASSERT_TRUE(r);
  auto [out, err] = drain(*r->Body, cl, 5);
  EXPECT_EQ(out, "{\"a\":");
  EXPECT_TRUE(errs::is(err, ErrClusterWorkerLost));

  auto done = new_call();
  auto ended = call(done, ctx::background(), "text/event-stream", {"data: a\n\n"}, true);
  auto [all, no_err] = drain(*ended->Body, done, 1 << 20);
  EXPECT_EQ(all, "data: a\n\n");
  EXPECT_FALSE(no_err);
  done.fire();  // a loss after the end adds nothing
  auto again = ended->Body->read(std::vector<char>(4).data(), 4);
  EXPECT_TRUE(again && *again == 0);

  // A client cancellation is an ordinary cancellation, without the event.
  auto client = new_call();
  auto [parent, cancel] = ctx::with_cancel(ctx::background());
  auto cut = call(client, parent, "text/event-stream", {"data: a\n\n"});
  std::vector<char> buf(64);
  ASSERT_TRUE(cut->Body->read(buf.data(), buf.size()));
  cancel();
  auto failed = cut->Body->read(buf.data(), buf.size());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(errs::is(failed.error(), ctx::ErrCanceled));
  EXPECT_FALSE(errs::is(failed.error(), ErrClusterWorkerLost));
}

TEST(LostRoute, LossBeforeHeaders) {
  auto cl = new_call();
  auto r = invokeUntilLost(ctx::background(), cl.lost, [&](const ctx::Context& c) -> errs::Result<Response> {
    std::thread([fire = cl.fire] { fire(); }).detach();
    c.wait();
    return errs::fail(errs::wrap(c.err(), "send upstream request"));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrClusterWorkerLost);
}

TEST(Pipe, WritesWaitForTheReader) {
  auto [reader, writer] = http::make_pipe();
  std::thread t([w = writer] {
    EXPECT_TRUE(w->write("hello "));
    EXPECT_TRUE(w->write("world"));
    w->close();
  });
  auto all = http::read_all(*reader);
  t.join();
  EXPECT_EQ(*all, "hello world");

  auto [r2, w2] = http::make_pipe();
  std::thread t2([w = w2] { EXPECT_TRUE(errs::is(w->write("never read").error(), http::ErrClosedPipe)); });
  std::this_thread::yield();
  EXPECT_TRUE(r2->close());
  t2.join();

  auto [r3, w3] = http::make_pipe();
  auto failure = errs::New("upstream failed");
  w3->close(failure);
  char c;
  EXPECT_TRUE(errs::is(r3->read(&c, 1).error(), failure));
}

}  // namespace
}  // namespace halyx::providers
