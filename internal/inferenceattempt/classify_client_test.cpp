// The call errors of the real HTTP client, classified: a closed port, a
// server that resets the connection and a server that never answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "internal/httpclient/client.h"
#include "internal/inferenceattempt/attempt.h"
#include "testing/loopback/loopback.h"

namespace halyx::inferenceattempt {
namespace {

using namespace std::chrono_literals;

// A loopback listener whose one connection is reset after the request
// arrives, or left silent until the test ends.
class LoopbackPeer {
 public:
  explicit LoopbackPeer(bool reset) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, reset] {
      int peer = ::accept(fd_, nullptr, nullptr);
      if (peer < 0) return;
      char buf[4096];
      (void)::recv(peer, buf, sizeof buf, 0);
      if (reset) {
        linger l{1, 0};
        ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(peer);
        return;
      }
      // Silent: wait for the client to give up.
      while (::recv(peer, buf, sizeof buf, 0) > 0) {
      }
      ::close(peer);
    });
  }
  ~LoopbackPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/chat/completions"; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};


errs::Error postOnce(const ctx::Context& c, const std::string& url, std::chrono::milliseconds timeout = 0ms) {
  httpclient::Client client(httpclient::Options{.timeout = timeout});
  httpclient::Request req;
  req.method = "POST";
  req.url = url;
  req.body = "{}";
  auto r = client.Do(c, req);
  if (r) return errs::New("unexpected answer");
  return r.error();
}

TEST(ClassifyClientErrorsTest, LoopbackFailures) {
  ctx::Context live = ctx::background();
  auto refused = postOnce(live, "http://127.0.0.1:" + std::to_string(halyx::testing::unused_loopback_port()) + "/v1");
  EXPECT_EQ(ClassifyInvokeError(&live, refused), "connect_failure") << refused.message();

  {
    LoopbackPeer resetting(true);
    auto reset = postOnce(live, resetting.url());
    EXPECT_EQ(ClassifyInvokeError(&live, reset), "ambiguous_failure") << reset.message();
  }
  {
    LoopbackPeer silent(false);
    auto timedOut = postOnce(live, silent.url(), 100ms);
    EXPECT_EQ(ClassifyInvokeError(&live, timedOut), "ambiguous_failure") << timedOut.message();
  }
  {
    LoopbackPeer silent(false);
    auto [c, cancel] = ctx::with_timeout(ctx::background(), 100ms);
    auto ended = postOnce(c, silent.url());
    EXPECT_EQ(ClassifyInvokeError(&c, ended), "cancelled") << ended.message();
    EXPECT_EQ(ClassifyInvokeError(nullptr, ended), "ambiguous_failure") << ended.message();
    cancel();
  }
}

}  // namespace
}  // namespace halyx::inferenceattempt
