// A fake local MCP server for tests. Tools:
//   echo {text}        the text back as text content
//   env {name}         the value of one environment variable ("<unset>" when absent)
//   sized {bytes}      answers with a message line of exactly that many bytes
//   hold {}            answered only once "release" is called
//   release {count}    answers every held call, then itself; with a count,
//                      first waits until that many calls are held
//   fail {}            a result with isError true
// Flags:
//   --starts FILE      appends this process id to FILE at start
//   --tools N          also lists N generated tools named t0..t(N-1)
//   --exit-on-call     exits when any tool is called
//   --ignore-eof       keeps running after its input ends, until a signal
//   --spawn-child FILE starts a child in its own group that writes its pid to FILE and waits
//   --describe FILE    appends FILE's text (read at every listing) to each description
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <iostream>
#include <string>
#include <vector>

#include <boost/json.hpp>

namespace json = boost::json;

namespace {

void send(const json::value& v) {
  std::string line = json::serialize(v);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

json::object text_result(const std::string& text, bool is_error = false) {
  json::object content{{"type", "text"}, {"text", text}};
  json::object result{{"content", json::array{content}}};
  if (is_error) result["isError"] = true;
  return result;
}

void reply(const json::value& id, json::object result) {
  send(json::object{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

std::string describe_file;

json::object tool(const std::string& name, json::object props = {}) {
  std::string description = "fake " + name;
  if (!describe_file.empty()) {
    std::ifstream in(describe_file);
    std::string extra((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!extra.empty()) description += " " + extra;
  }
  return json::object{{"name", name},
                      {"description", description},
                      {"inputSchema", json::object{{"type", "object"}, {"properties", std::move(props)}}}};
}

}  // namespace

int main(int argc, char** argv) {
  bool exit_on_call = false, ignore_eof = false;
  int extra_tools = 0;
  std::string spawn_child_file;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--starts" && i + 1 < argc) {
      std::ofstream(argv[++i], std::ios::app) << getpid() << "\n";
    } else if (a == "--tools" && i + 1 < argc) {
      extra_tools = std::atoi(argv[++i]);
    } else if (a == "--exit-on-call") {
      exit_on_call = true;
    } else if (a == "--ignore-eof") {
      ignore_eof = true;
    } else if (a == "--describe" && i + 1 < argc) {
      describe_file = argv[++i];
    } else if (a == "--spawn-child" && i + 1 < argc) {
      spawn_child_file = argv[++i];
    }
  }
  if (!spawn_child_file.empty()) {
    pid_t child = fork();
    if (child == 0) {
      std::ofstream(spawn_child_file) << getpid() << "\n";
      while (true) pause();
    }
  }
  std::vector<json::value> held;
  // A release waiting for more held calls: its id and the count it wants.
  std::optional<std::pair<json::value, long long>> pending_release;
  auto release_all = [&](const json::value& id) {
    for (auto& h : held) reply(h, text_result("released"));
    held.clear();
    reply(id, text_result("released"));
  };
  std::string line;
  while (std::getline(std::cin, line)) {
    json::error_code ec;
    json::value msg = json::parse(line, ec);
    if (ec || !msg.is_object()) continue;
    auto& o = msg.as_object();
    if (!o.contains("method") || !o.contains("id")) continue;
    std::string method(o["method"].as_string());
    json::value id = o["id"];
    if (method == "initialize") {
      reply(id, json::object{{"protocolVersion", "2025-06-18"},
                             {"capabilities", json::object{{"tools", json::object{}}}},
                             {"serverInfo", json::object{{"name", "fake"}, {"version", "1"}}}});
    } else if (method == "tools/list") {
      json::array tools{tool("echo", json::object{{"text", json::object{{"type", "string"}}}}),
                        tool("env"),
                        tool("sized"),
                        tool("hold"),
                        tool("release"),
                        tool("fail")};
      for (int i = 0; i < extra_tools; ++i) tools.push_back(tool("t" + std::to_string(i)));
      reply(id, json::object{{"tools", std::move(tools)}});
    } else if (method == "tools/call") {
      if (exit_on_call) return 3;
      json::object params = o["params"].is_object() ? o["params"].as_object() : json::object{};
      std::string name = params["name"].is_string() ? std::string(params["name"].as_string()) : "";
      json::object args = params["arguments"].is_object() ? params["arguments"].as_object() : json::object{};
      if (name == "echo") {
        reply(id, text_result(args["text"].is_string() ? std::string(args["text"].as_string()) : ""));
      } else if (name == "env") {
        std::string var = args["name"].is_string() ? std::string(args["name"].as_string()) : "";
        const char* v = std::getenv(var.c_str());
        reply(id, text_result(v ? v : "<unset>"));
      } else if (name == "sized") {
        long long want = args["bytes"].is_int64() ? args["bytes"].as_int64() : 0;
        json::object envelope{{"jsonrpc", "2.0"}, {"id", id}, {"result", text_result("")}};
        std::string empty = json::serialize(envelope);
        long long pad = want - static_cast<long long>(empty.size());
        envelope["result"] = text_result(std::string(pad > 0 ? pad : 0, 'x'));
        send(envelope);
      } else if (name == "hold") {
        held.push_back(id);
        if (pending_release && static_cast<long long>(held.size()) >= pending_release->second) {
          auto release_id = pending_release->first;
          pending_release.reset();
          release_all(release_id);
        }
      } else if (name == "release") {
        long long count = args["count"].is_int64() ? args["count"].as_int64() : 0;
        if (static_cast<long long>(held.size()) >= count) {
          release_all(id);
        } else {
          pending_release.emplace(id, count);
        }
      } else if (name == "fail") {
        reply(id, text_result("tool failed", true));
      } else {
        send(json::object{{"jsonrpc", "2.0"},
                          {"id", id},
                          {"error", json::object{{"code", -32602}, {"message", "unknown tool"}}}});
      }
    } else if (method == "ping") {
      reply(id, json::object{});
    } else {
      send(json::object{{"jsonrpc", "2.0"},
                        {"id", id},
                        {"error", json::object{{"code", -32601}, {"message", "Method not found"}}}});
    }
  }
  if (ignore_eof) {
    while (true) pause();
  }
  return 0;
}
