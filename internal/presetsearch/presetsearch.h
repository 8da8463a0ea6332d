// The web-search tool loop of presets: the model behind a preset with web
// search on is offered two tools, "web_search" and "web_fetch"; the loop runs
// the calls it makes, hands back the results and asks again, until the model
// answers without web calls, calls a tool of the client's, or the budget of
// calls is spent. The client receives one answer in the shape and mode it
// asked for, with the text of every round, the sources and the summed usage;
// the web calls themselves never reach it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/providers/types.h"
#include "internal/taskgroup/taskgroup.h"

namespace halyx::presetsearch {

inline const errs::Error& ErrUnsupported = errs::sentinel("web search is not supported for this endpoint");
inline const errs::Error& ErrToolNameTaken =
    errs::sentinel("the request already has a tool named web_search or web_fetch");

struct Source {
  std::string Title;
  std::string URL;
  friend bool operator==(const Source&, const Source&) = default;
};

// The two search operations. Neither fails: a failed search or page read is
// text that tells the model so.
class Tools {
 public:
  virtual ~Tools() = default;
  virtual std::pair<std::string, std::optional<Source>> Fetch(const ctx::Context& c, std::string_view url) = 0;
  virtual std::pair<std::string, std::vector<Source>> Search(const ctx::Context& c, std::string_view query,
                                                             std::string_view freshness) = 0;
};

// Sends one request body to the target the client's request resolved to and
// returns its answer untouched.
using Invoke = std::function<errs::Result<providers::Response>(const ctx::Context&, providers::Bytes body)>;

struct Options {
  // "openai.chat_completions", "anthropic.messages" or "openai.responses".
  std::string Endpoint;
  bool Stream = false;
  // Web tool calls for the whole answer; 0 or less means 3.
  int MaxCalls = 0;
  bool ShowSources = true;
  std::shared_ptr<Tools> tools;
  Invoke invoke;
  // Where a streamed answer is produced; required for Stream. A closed group
  // refuses the stream with the context's error.
  taskgroup::Group* Tasks = nullptr;
};

// Runs the loop for body (the client's JSON request, preset applied). A JSON
// answer comes back as status 200 with the final document; a streamed one as
// the first upstream status and headers with a body the client's event
// stream is read from. A first answer that failed, or a later JSON answer
// outside 200 to 299, comes back unchanged. ErrUnsupported and
// ErrToolNameTaken: the caller sends the request once without the loop.
errs::Result<providers::Response> RunToolLoop(const ctx::Context& c, const Options& options, std::string_view body);

}  // namespace halyx::presetsearch
