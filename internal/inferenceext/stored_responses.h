// Stored responses: the response id of a successful Responses create call is
// read from the provider's reply (JSON or event stream) and recorded as a
// route to that provider and model, so that the follow-up calls (get, delete,
// input items, cancel) reach the provider that holds the response.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/ctx/ctx.h"
#include "internal/domain/catalog.h"
#include "internal/domain/operational.h"
#include "internal/errs/errs.h"
#include "internal/http/body.h"
#include "internal/http/request.h"
#include "internal/http/response.h"
#include "internal/inferenceext/provider_invoke.h"
#include "internal/providers/adapter.h"
#include "internal/providers/types.h"
#include "internal/store/interfaces.h"

namespace halyx::inferenceext {

inline constexpr size_t maxResponseRouteScanBytes = 65536;

// Not empty, no white space at either end, at most 512 bytes, no "/", only
// ASCII, no control bytes, and neither "." nor "..".
bool validResponseID(std::string_view id);

// The reply's Content-Type, lower-cased, holds "text/event-stream".
bool providerResponseIsEventStream(const http::Header& headers);

// The metadata of a recorded route.
boost::json::object responseRouteMetadata(std::string_view openCodeSessionID, const domain::Preset* preset,
                                          const domain::Provider& provider, std::string_view tokenID);

struct capturedResponseID {
  std::optional<std::string> id;
  // The bytes already read, then the rest of the provider's body.
  std::shared_ptr<http::Body> body;
};
// The top-level "id" of a JSON reply, read within its first 65,536 bytes.
capturedResponseID captureTopLevelResponseID(std::shared_ptr<http::Body> body);

// Splits the first complete event off the buffer; nullopt when none is.
std::optional<std::string> nextSSEEvent(std::string& buffer);
// The id of a "response.*" event, or nullopt.
std::optional<std::string> responseIDFromSSEEvent(std::string_view event);

// Passes a stream through and records the first valid response id found in
// its first 65,536 bytes, once, within the read that completed its event.
class responseRouteCaptureBody : public http::Body {
 public:
  responseRouteCaptureBody(std::shared_ptr<http::Body> source, std::function<void(const std::string&)> store)
      : source_(std::move(source)), store_(std::move(store)) {}
  errs::Result<size_t> read(char* buf, size_t n) override;
  errs::Status close() override { return source_->close(); }

 private:
  void observe(std::string_view chunk);
  std::shared_ptr<http::Body> source_;
  std::string buffer_;
  size_t scanned_ = 0;
  bool done_ = false;
  std::function<void(const std::string&)> store_;
};

// Writes the reply of a Responses create call, recording its route.
struct responsesCreateWriter {
  std::shared_ptr<store::Writer> routes;
  // Writes a provider's response (the provider response writer).
  std::function<void(http::ResponseWriter&, providers::Response)> writeResponse;
  std::function<timex::Time()> now = timex::now;

  void write(http::ResponseWriter& w, const http::Request& r, providers::Response response, const domain::Model& model,
             const domain::Provider& provider, bool streaming, std::string_view openCodeSessionID,
             const domain::Preset* preset, std::string_view tokenID) const;
};

// ---- follow-up calls

struct responseRouteModel {
  domain::Model model;
  std::optional<domain::Preset> preset;
  bool found = false;
};

// The route's model: through its preset when it was created through one (the
// preset must still name the same model and provider), else its model id.
using responseRouteModelResolver =
    std::function<errs::Result<responseRouteModel>(const ctx::Context&, const domain::ResponseRoute&)>;
responseRouteModelResolver newResponseRouteModelResolver(
    std::shared_ptr<store::Reader> st,
    std::function<errs::Result<std::optional<domain::Model>>(const ctx::Context&, const domain::Preset&)>
        resolvePresetModel,
    std::function<errs::Result<std::optional<domain::Model>>(const ctx::Context&, std::string_view modelID)>
        resolveModel);

// The id of the route's path: the {id} value percent-decoded once more.
// On failure the answer has been written.
std::optional<std::string> responseIDFromPath(http::ResponseWriter& w, const http::Request& r);

struct responseRouteCaller {
  std::string tokenID;
  bool admin = false;
};

struct responseRouteFollowUp {
  std::shared_ptr<store::Store> st;
  responseRouteModelResolver resolveModel;
  providers::AdapterMap adapters;
  providerInvoker invoker;
  std::function<void(http::ResponseWriter&, providers::Response)> writeResponse;
  // The caller's token rules against the route (node role, model
  // allow-list); false when it has answered.
  std::function<bool(http::ResponseWriter&, const http::Request&, const domain::Model&, const domain::Preset*,
                     std::string_view requestedModel)>
      checkToken;
  // The caller as the route's creator test sees it.
  std::function<responseRouteCaller(const http::Request&)> caller;

  void handle(http::ResponseWriter& w, http::Request& r, std::string_view method, std::string_view suffix,
              bool deleteRouteOnSuccess) const;
};

}  // namespace halyx::inferenceext
