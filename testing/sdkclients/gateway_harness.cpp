// The gateway as a caller meets it (see harness.h), in four modes:
//
//   halyx_gateway_harness sdk <dir>   runs `node <dir>/run.mjs` (the official
//                                     OpenAI and Anthropic clients) against it
//                                     and checks what the providers received
//                                     and what was metered; exit 77 without node
//   halyx_gateway_harness serve [direct direct-stream]
//                                     prints GATEWAY=, DIRECT=, DIRECT_STREAM=
//                                     and TOKEN= lines and serves until stdin
//                                     closes (benchmarks); with the two URLs
//                                     the providers are those of a `fake`
//                                     process, else fakes in this process
//   halyx_gateway_harness fake        only the fake providers (a JSON answer
//                                     and a 1,000-chunk stream), printing
//                                     DIRECT= and DIRECT_STREAM= lines
//   halyx_gateway_harness load        the load test (see load.cpp)
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/ctx/ctx.h"
#include "testing/fakemodellist/fakemodellist.h"
#include "testing/sdkclients/harness.h"

extern char** environ;

namespace {

using namespace halyx;
using namespace std::chrono_literals;
using namespace halyx::harness;

constexpr int kSkip = 77;

std::string find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return "";
  std::string p = path;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string candidate = p.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

int fail(const std::string& what) {
  std::cerr << "FAIL " << what << "\n";
  return 1;
}

int run_node(const std::string& node, const std::string& script, const std::string& url) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back("HALYX_BASE_URL=" + url);
  env_text.push_back("HALYX_TOKEN=" + kToken);
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string arg0 = node;
  std::string arg1 = script;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, node.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int sdk(const std::string& sdkDir) {
  std::string node = find_on_path("node");
  if (node.empty()) {
    std::cout << "SKIP: node is not installed; the OpenAI and Anthropic SDK client test needs Node.js\n";
    return kSkip;
  }
  if (!std::filesystem::exists(sdkDir + "/node_modules/openai/package.json") ||
      !std::filesystem::exists(sdkDir + "/node_modules/@anthropic-ai/sdk/package.json")) {
    return fail("the SDK packages are not installed in " + sdkDir + "/node_modules: run `npm ci` there (./dev test does)");
  }

  testing::FakeProvider openaiFake;
  testing::FakeProvider anthropicFake;
  if (openaiFake.base_url().empty() || anthropicFake.base_url().empty()) return fail("fake providers did not start");
  script_openai(openaiFake, false);
  script_anthropic(anthropicFake);

  testing::FakeModelList listedFake;
  listedFake.route("/v1/models", testing::ModelListRoute{.count = 2});

  Gateway gw;
  if (auto s = gw.start(openaiFake.base_url(), anthropicFake.base_url(), "", {}, listedFake.base_url()); !s) {
    return fail(s.error().message());
  }
  int rc = run_node(node, sdkDir + "/run.mjs", gw.url());
  if (rc != 0) return fail("node run.mjs exited with " + std::to_string(rc));

  // What the providers received: their own keys only, and the stream asked
  // for usage.
  auto o = openaiFake.requests();
  auto a = anthropicFake.requests();
  if (o.size() != 2 || a.size() != 2) {
    return fail("provider calls: " + std::to_string(o.size()) + " OpenAI, " + std::to_string(a.size()) + " Anthropic");
  }
  for (const auto& r : o) {
    if (r.path != "/v1/chat/completions") return fail("OpenAI path " + r.path);
    if (r.header.get("Authorization") != "Bearer sk-fake-openai") return fail("OpenAI call without its own key");
    if (r.body.find(kToken) != std::string::npos || r.header.has("X-Quav-Halyx-Token")) return fail("token leaked");
  }
  if (o[1].body.find("\"include_usage\":true") == std::string::npos) return fail("stream did not ask for usage");
  // The clients listed the models twice; the upstream was asked once, with its own key.
  auto listed = listedFake.requests();
  if (listed.size() != 1 || listed[0].path != "/v1/models") {
    return fail("model list calls upstream: " + std::to_string(listed.size()));
  }
  if (listed[0].header.get("Authorization") != "Bearer sk-fake-listed") return fail("model list without its own key");
  for (const auto& r : a) {
    if (r.path != "/v1/messages") return fail("Anthropic path " + r.path);
    if (r.header.get("X-Api-Key") != "sk-fake-anthropic") return fail("Anthropic call without its own key");
    if (r.header.has("Authorization")) return fail("caller's Authorization reached Anthropic");
  }

  // One usage event per call, each with its tokens.
  gw.stop();
  int64_t events = 0, recorded = 0, tokens = 0;
  auto q = gw.st->db().query(ctx::background(),
                             "SELECT count(*), coalesce(sum(usage_recorded), 0), coalesce(sum(total_tokens), 0) "
                             "FROM usage_events",
                             {}, [&](store::sqlite::Row& row) { return row.scan(events, recorded, tokens); });
  if (!q) return fail(q.error().message());
  if (events != 4 || recorded != 4) {
    return fail("usage events: " + std::to_string(events) + ", with usage: " + std::to_string(recorded));
  }
  std::cout << "SDK clients passed through the gateway; 4 usage events, " << tokens << " tokens\n";
  return 0;
}

// Serves until stdin closes.
void wait_for_stdin() {
  std::string line;
  while (std::getline(std::cin, line)) {
  }
}

int fake() {
  testing::FakeProvider json;
  testing::FakeProvider stream;
  if (json.base_url().empty() || stream.base_url().empty()) return fail("fake providers did not start");
  json.keep_requests(false);
  stream.keep_requests(false);
  script_openai(json, true);
  script_stream(stream, 1000);
  std::cout << "DIRECT=" << json.base_url() << "\nDIRECT_STREAM=" << stream.base_url() << std::endl;
  wait_for_stdin();
  return 0;
}

int serve(std::string direct, std::string direct_stream) {
  std::optional<testing::FakeProvider> json;
  std::optional<testing::FakeProvider> stream;
  if (direct.empty()) {
    json.emplace();
    stream.emplace();
    json->keep_requests(false);
    stream->keep_requests(false);
    script_openai(*json, true);
    script_stream(*stream, 1000);
    direct = json->base_url();
    direct_stream = stream->base_url();
  }
  testing::FakeProvider anthropicFake;
  Gateway gw;
  if (auto s = gw.start(direct, anthropicFake.base_url(), direct_stream); !s) return fail(s.error().message());
  std::cout << "GATEWAY=" << gw.url() << "\nDIRECT=" << direct << "\nDIRECT_STREAM=" << direct_stream
            << "\nTOKEN=" << kToken << std::endl;
  wait_for_stdin();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "sdk" && argc > 2) return sdk(argv[2]);
  if (mode == "serve") return serve(argc > 3 ? argv[2] : "", argc > 3 ? argv[3] : "");
  if (mode == "fake") return fake();
  if (mode == "load") return run_load();
  std::cerr << "usage: halyx_gateway_harness sdk <dir> | serve [direct direct-stream] | fake | load\n";
  return 2;
}
