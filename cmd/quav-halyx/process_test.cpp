// Runs the built quav-halyx as a child process with a private environment.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/http/body.h"
#include "internal/httpclient/client.h"
#include "internal/jsonx/jsonx.h"
#include "testing/tempdir/tempdir.h"

namespace halyx::cmd {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using halyx::testing::read_file;

class Child {
 public:
  Child(std::vector<std::string> args, std::vector<std::string> env) {
    dir_ = fs::temp_directory_path() / ("halyx-proc-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(dir_);
    pid_ = ::fork();
    if (pid_ == 0) {
      int out = ::open((dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = ::open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(err, 2);
      std::vector<char*> argv{const_cast<char*>(HALYX_SERVICE_BINARY)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(HALYX_SERVICE_BINARY, argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The exit code, or -1 when the child did not end in time.
  int wait(std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  void signal(int sig) { ::kill(pid_, sig); }
  std::string out() const { return read_file(dir_ / "stdout"); }
  std::string err() const { return read_file(dir_ / "stderr"); }

 private:
  static inline int counter_ = 0;
  fs::path dir_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

int free_child_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

struct ServiceEnv {
  fs::path root;
  ServiceEnv() {
    root = fs::temp_directory_path() / ("halyx-env-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(root);
    // The sealed credential file needs its key before the service starts.
    std::ofstream(root / "credential.key") << std::string(64, 'a') << "\n";
  }
  ~ServiceEnv() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::vector<std::string> env(std::vector<std::string> extra) const {
    std::vector<std::string> e{"HOME=" + root.string(), "PATH=/usr/bin:/bin",
                               "QUAV_HALYX_DATABASE_PATH=" + (root / "db" / "halyx.db").string(),
                               "QUAV_HALYX_RUNTIME_DIR=" + (root / "runtimes").string(),
                               "QUAV_HALYX_MODEL_CACHE_DIR=" + (root / "models").string(),
                               "QUAV_HALYX_CREDENTIAL_KEY_FILE=" + (root / "credential.key").string(),
                               "QUAV_HALYX_CREDENTIAL_FILE=" + (root / "credentials.json").string(),
                               "ASAN_OPTIONS=detect_leaks=0"};
    for (auto& x : extra) e.push_back(std::move(x));
    return e;
  }
  static inline int counter = 0;
};

// GET a path until the service answers or the time runs out.
std::optional<std::string> get_when_up(const std::string& url, std::chrono::milliseconds limit = 10s) {
  httpclient::Client client;
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    httpclient::Request req;
    req.url = url;
    auto r = client.Do(ctx::background(), req);
    if (r && r->status == 200) {
      auto body = http::read_all(*r->body, 1 << 16);
      if (body) return *body;
    }
    std::this_thread::sleep_for(25ms);
  }
  return std::nullopt;
}

TEST(Process, VersionIsOneJsonLineWithoutConfiguration) {
  Child c({"--version"}, {});
  ASSERT_EQ(c.wait(), 0);
  std::string out = c.out();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n');
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
  EXPECT_EQ(out.rfind("{\"object\":\"quav.halyx.version\",\"name\":\"quav-halyx\",\"version\":", 0), 0u) << out;
  auto v = jsonx::parse(out);
  ASSERT_TRUE(v);
  std::vector<std::string> keys;
  for (const auto& kv : v->get_object()) keys.emplace_back(kv.key());
  ASSERT_EQ(keys.size(), 7u);
  EXPECT_EQ(keys[3], "commit");
  EXPECT_EQ(keys[4], "buildDate");
  EXPECT_EQ(keys[6], "platform");
  EXPECT_EQ(v->at("platform").as_string(), "linux/amd64");
}

TEST(Process, CommandWordsAreExact) {
  Child help({"help", "x"}, {});
  EXPECT_EQ(help.wait(), 0);
  EXPECT_EQ(help.out().rfind("Usage: quav-halyx\n", 0), 0u);

  // Other case runs the service, which then needs its token.
  ServiceEnv env;
  Child upper({"HELP"}, env.env({}));
  EXPECT_EQ(upper.wait(), 1);
  EXPECT_NE(upper.err().find("QUAV_HALYX_TOKEN is required"), std::string::npos) << upper.err();
  EXPECT_NE(upper.err().find("service stopped"), std::string::npos);

  Child admin({"network-admin"}, {});
  EXPECT_EQ(admin.wait(), 1);
  EXPECT_NE(admin.err().find("administrator approval is required"), std::string::npos);
}

TEST(Process, ConfigurationErrorsStopTheStart) {
  ServiceEnv env;
  Child c({}, env.env({"QUAV_HALYX_TOKEN=t", "QUAV_HALYX_PORT=0"}));
  EXPECT_EQ(c.wait(), 1);
  std::string err = c.err();
  EXPECT_NE(err.find("QUAV_HALYX_PORT must be between 1 and 65535"), std::string::npos) << err;
  size_t first = err.find("service stopped");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(err.find("service stopped", first + 1), std::string::npos);
}

TEST(Process, ServesHealthWithTokenFileAndStopsOnTerm) {
  ServiceEnv env;
  {
    std::ofstream(env.root / "token") << "abc\n";
  }
  int port = free_child_port();
  Child c({}, env.env({"QUAV_HALYX_TOKEN_FILE=" + (env.root / "token").string(), "QUAV_HALYX_PORT=" + std::to_string(port)}));
  auto body = get_when_up(fmt::format("http://127.0.0.1:{}/health", port));
  ASSERT_TRUE(body) << c.err();
  EXPECT_NE(body->find("\"status\":\"ok\""), std::string::npos);
  c.signal(SIGTERM);
  EXPECT_EQ(c.wait(), 0) << c.err();
}

TEST(Process, DualStackAndAlreadyRunning) {
  ServiceEnv env;
  int port = free_child_port();
  auto vars = env.env({"QUAV_HALYX_TOKEN=t", "QUAV_HALYX_HOST=0.0.0.0", "QUAV_HALYX_PORT=" + std::to_string(port)});
  Child first({}, vars);
  ASSERT_TRUE(get_when_up(fmt::format("http://127.0.0.1:{}/health", port))) << first.err();
  EXPECT_TRUE(get_when_up(fmt::format("http://[::1]:{}/health", port), 2s)) << first.err();

  ServiceEnv env2;
  Child second({}, env2.env({"QUAV_HALYX_TOKEN=t", "QUAV_HALYX_HOST=0.0.0.0", "QUAV_HALYX_PORT=" + std::to_string(port)}));
  EXPECT_EQ(second.wait(), 1);
  EXPECT_NE(second.err().find(fmt::format("Quav Halyx Runtime is already running at 0.0.0.0:{}", port)), std::string::npos)
      << second.err();
  first.signal(SIGINT);
  EXPECT_EQ(first.wait(), 0);
}

TEST(Process, ForeignListenerIsAnotherProgram) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ServiceEnv env;
  Child c({}, env.env({"QUAV_HALYX_TOKEN=t", "QUAV_HALYX_PORT=" + std::to_string(port)}));
  EXPECT_EQ(c.wait(), 1);
  EXPECT_NE(c.err().find(fmt::format("127.0.0.1:{} is in use by another program; set QUAV_HALYX_PORT", port)),
            std::string::npos)
      << c.err();
  close(fd);
}

}  // namespace
}  // namespace halyx::cmd
