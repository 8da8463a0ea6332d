// The gateway as a caller meets it, for the SDK client test, the benchmarks
// and the load test: the API server with its route table and token check
// behind the real HTTP server on a loopback port, a temporary store, a vault
// with test keys, and the scripted answers of loopback fake providers; with
// the models routes, for a provider whose models its upstream lists.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/errs/errs.h"
#include "internal/httpapi/server.h"
#include "internal/httpserver/server.h"
#include "internal/store/sqlite.h"
#include "internal/store/store.h"
#include "testing/fakeprovider/fakeprovider.h"
#include "testing/loopback/loopback.h"
#include "testing/tempdir/tempdir.h"

namespace halyx::harness {

inline const std::string kToken = "hlx_sdk_harness_token_5f2c";

// The OpenAI fake answers a chat completion, then (unless bench) a stream
// that carries the usage chunk the gateway asked for; the Anthropic fake a
// message, then a stream with CRLF line ends.
void script_openai(testing::FakeProvider& fake, bool bench);
void script_anthropic(testing::FakeProvider& fake);
// The streamed answer of the benchmarks: `chunks` chunks, then the usage
// chunk, each piece after `gap`.
void script_stream(testing::FakeProvider& fake, int chunks, std::chrono::milliseconds gap = {});

struct Gateway {
  testing::TempDir dir{"halyx-gateway-harness"};
  std::shared_ptr<store::SQLiteStore> st;
  std::shared_ptr<httpapi::Server> api;
  // After api: stops serving before the server it calls into goes away.
  std::optional<testing::LoopbackServer> http;

  // streamBase: the provider of "gpt-fake-stream" (none when empty);
  // listedBase: the upstream of the provider "listed", whose models are its
  // upstream's list (none when empty).
  errs::Status start(const std::string& openaiBase, const std::string& anthropicBase,
                     const std::string& streamBase = "", httpserver::Options options = {},
                     const std::string& listedBase = "");
  std::string url() const { return http ? http->base_url() : ""; }
  // Stops serving and writes out what the server queued.
  void stop();
  ~Gateway() { stop(); }
};

// The load test: 256 connections of gateway calls, streams, streams left
// early, stalled bodies and control reads; 0 when it passed.
int run_load();

}  // namespace halyx::harness
