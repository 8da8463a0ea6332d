// A fake local inference engine. It finds its port the way the real engines
// are told it ("--port N", "--listen-port N", OLLAMA_HOST=host:port, or the
// "port:" line of the file after "--config") and answers every HTTP request on
// 127.0.0.1 with a small JSON body.
//
// Behaviour switches come from the environment or, with the same names, from
// the file "<own executable>.fake" (KEY=VALUE lines), which wins:
//   FAKE_ENGINE_EXIT=N            exit at once with status N
//   FAKE_ENGINE_EXIT_AFTER_MS=M   exit with status FAKE_ENGINE_EXIT (or 0) after M ms
//   FAKE_ENGINE_NO_LISTEN=1       stay up without listening
//   FAKE_ENGINE_IGNORE_SIGINT=1   ignore the interrupt signal
//   FAKE_ENGINE_LISTEN_DELAY_MS=M listen only after M ms
//   FAKE_ENGINE_STATUS=N          the HTTP status of every answer (200)
//   FAKE_ENGINE_BODY=text         the body of every answer
//   FAKE_ENGINE_PRINT_BYTES=N     write N bytes to standard output at start
//   FAKE_ENGINE_DUMP=path         write argv, environment, pid and group id there
// The engine exits when its parent goes away, so a failed test leaves nothing behind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

std::map<std::string, std::string> settings;

std::string setting(const std::string& name) {
  auto it = settings.find(name);
  if (it != settings.end()) return it->second;
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

long setting_int(const std::string& name, long fallback) {
  std::string v = setting(name);
  if (v.empty()) return fallback;
  return std::strtol(v.c_str(), nullptr, 10);
}

void load_sidecar() {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return;
  self[n] = '\0';
  std::ifstream in(std::string(self) + ".fake");
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) settings[line.substr(0, eq)] = line.substr(eq + 1);
  }
}

int find_port(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" || a == "--listen-port") return std::atoi(argv[i + 1]);
    if (a == "--config") {
      std::ifstream in(argv[i + 1]);
      std::string line;
      while (std::getline(in, line)) {
        if (line.rfind("port:", 0) == 0) return std::atoi(line.c_str() + 5);
      }
    }
  }
  if (const char* host = std::getenv("OLLAMA_HOST")) {
    std::string h = host;
    auto colon = h.rfind(':');
    if (colon != std::string::npos) return std::atoi(h.c_str() + colon + 1);
  }
  return 0;
}

void dump(int argc, char** argv) {
  std::string path = setting("FAKE_ENGINE_DUMP");
  if (path.empty()) return;
  std::ostringstream out;
  out << "pid=" << ::getpid() << "\n";
  out << "pgid=" << ::getpgid(0) << "\n";
  for (int i = 0; i < argc; ++i) out << "argv=" << argv[i] << "\n";
  for (char** e = environ; *e; ++e) out << "env=" << *e << "\n";
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << out.str();
  }
  std::rename(tmp.c_str(), path.c_str());
}

std::string default_body(const std::string& path) {
  if (path == "/api/version") return R"({"version":"0.0.0-fake"})";
  if (path == "/health" || path == "/healthz") return R"({"status":"ok"})";
  return "{}";
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

void serve_connection(int fd) {
  std::string req;
  char buf[4096];
  while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    req.append(buf, static_cast<size_t>(n));
  }
  std::string path = "/";
  auto sp1 = req.find(' ');
  if (sp1 != std::string::npos) {
    auto sp2 = req.find(' ', sp1 + 1);
    path = req.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
    auto q = path.find('?');
    if (q != std::string::npos) path.resize(q);
  }
  int status = static_cast<int>(setting_int("FAKE_ENGINE_STATUS", 200));
  std::string body = settings.count("FAKE_ENGINE_BODY") || std::getenv("FAKE_ENGINE_BODY") ? setting("FAKE_ENGINE_BODY")
                                                                                          : default_body(path);
  std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body;
  size_t off = 0;
  while (off < reply.size()) {
    ssize_t n = ::write(fd, reply.data() + off, reply.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  while (::read(fd, buf, sizeof(buf)) > 0) {
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  load_sidecar();
  // An engine that fails at once does so before anything else.
  long exit_code = setting_int("FAKE_ENGINE_EXIT", -1);
  long exit_after = setting_int("FAKE_ENGINE_EXIT_AFTER_MS", -1);
  if (exit_code >= 0 && exit_after < 0) _exit(static_cast<int>(exit_code));
  dump(argc, argv);
  const pid_t parent = ::getppid();
  std::thread([parent] {
    while (::getppid() == parent) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    _exit(0);
  }).detach();

  if (setting("FAKE_ENGINE_IGNORE_SIGINT") == "1") ::signal(SIGINT, SIG_IGN);
  if (exit_after >= 0) {
    std::thread([exit_after, exit_code] {
      std::this_thread::sleep_for(std::chrono::milliseconds(exit_after));
      _exit(exit_code < 0 ? 0 : static_cast<int>(exit_code));
    }).detach();
  }
  long print = setting_int("FAKE_ENGINE_PRINT_BYTES", 0);
  if (print > 0) {
    std::string chunk(static_cast<size_t>(print), 'x');
    ::write(1, chunk.data(), chunk.size());
  }
  int port = find_port(argc, argv);
  std::printf("fake engine starting on port %d\n", port);
  std::fflush(stdout);
  std::fprintf(stderr, "fake engine pid %d\n", static_cast<int>(::getpid()));

  if (setting("FAKE_ENGINE_NO_LISTEN") == "1" || port <= 0) {
    while (true) ::pause();
  }
  long delay = setting_int("FAKE_ENGINE_LISTEN_DELAY_MS", 0);
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));

  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(ls, 64) != 0) {
    std::fprintf(stderr, "listen 127.0.0.1:%d: %s\n", port, std::strerror(errno));
    return 1;
  }
  while (true) {
    int fd = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread(serve_connection, fd).detach();
  }
}
