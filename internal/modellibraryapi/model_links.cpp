// The external model routes: the catalogue of models other applications
// downloaded, and a batch of links or unlinks of one source's models. Single
// models that fail are results of the 200 reply, not HTTP errors.
#include "internal/httpapi/envelope.h"
#include "internal/modellibraryapi/model_library_api.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::modellibraryapi {

namespace {

// The most repositories one request may name, blank entries included.
constexpr size_t maxModelLinkBatch = 200;

void invalid(http::ResponseWriter& w, const http::Request& r, std::string_view message, std::string_view field) {
  httpapi::writeAPIError(w, &r, 400, "INVALID_REQUEST", message, boost::json::object{{"field", field}});
}

}  // namespace

ModelLibraryAPI::ModelLibraryAPI(Deps deps) : deps_(std::move(deps)) {
  // Without a model cache no source is usable: the catalogue is empty and
  // every link names an unknown source.
  if (!deps_.ModelLinks) deps_.ModelLinks = std::make_shared<modellinks::Manager>(modellinks::ManagerOptions{});
  copyOffers_ = deps_.CopyOffers;
  if (!copyOffers_) {
    copyOffers_ = std::make_shared<modelcopy::Offers>(modelcopy::DefaultOfferTTL,
                                                      deps_.Clock ? deps_.Clock : timex::system_clock());
  }
}

void ModelLibraryAPI::getModelLinkCatalog(http::ResponseWriter& w, http::Request& r) {
  httpapi::writeJSON(w, 200, deps_.ModelLinks->Discover(r.context));
}

void ModelLibraryAPI::postModelLinks(http::ResponseWriter& w, http::Request& r) {
  modellinks::ApplyRequest in;
  auto decoded = [&]() -> errs::Status {
    auto text = httpapi::detail::read_typed_body(r, httpapi::maxTypedJSONBytes);
    if (!text) return errs::fail(text.error());
    auto v = httpapi::detail::single_json_value(*text);
    if (!v) return errs::fail(v.error());
    // null is an empty request, refused below for its missing action.
    if (v->is_null()) return {};
    return jsonx::decode_value(*v, in, jsonx::DecodeOptions{.refuse_unknown = true});
  }();
  if (!decoded) {
    httpapi::writeAPIError(w, &r, 400, "INVALID_JSON", "Request body must be a valid model link request.");
    return;
  }
  in.Action = textfmt::trimmed(in.Action);
  in.SourceID = textfmt::trimmed(in.SourceID);
  if (in.Action != "link" && in.Action != "unlink") {
    invalid(w, r, "Model link action must be link or unlink.", "action");
    return;
  }
  if (in.SourceID.empty()) {
    invalid(w, r, "Model link request must name a source.", "sourceId");
    return;
  }
  if (in.Repositories.empty()) {
    invalid(w, r, "Model link request must name at least one repository.", "repositories");
    return;
  }
  if (in.Repositories.size() > maxModelLinkBatch) {
    invalid(w, r, "Model link request exceeds the batch limit.", "repositories");
    return;
  }
  httpapi::writeJSON(w, 200, deps_.ModelLinks->Apply(r.context, in));
}

}  // namespace halyx::modellibraryapi
