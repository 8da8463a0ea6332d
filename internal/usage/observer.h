// Readers that meter a provider answer while it passes to the client: the
// stream observer for server-sent events and the body observer for any other
// answer. Both hand the bytes through, feed them to the request's extractor
// and call the done callback exactly once with the extractor's result when the
// answer ends or the body is closed.
//
// The stream observer can also remove the usage-only chunk that the gateway
// asked the upstream for on the client's behalf (holding mode): it holds back
// an event that may carry usage until the event is complete and drops it when
// the extractor agrees. Everything else reaches the client byte for byte.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/errs/errs.h"
#include "internal/http/body.h"
#include "internal/usage/extract.h"

namespace halyx::usage {

inline constexpr size_t maxSSELineBytes = 262144;
inline constexpr size_t maxHeldEventBytes = 263168;
inline constexpr size_t streamScratchBytes = 32768;

inline const errs::Error& errStreamObserverClosed = errs::sentinel("usage stream observer is closed");

using DoneFunc = std::function<void(const Result&)>;

// strip turns on holding mode (only for a 2xx answer to a request whose usage
// request was injected). onDone may be empty.
std::shared_ptr<http::Body> NewStreamObserver(std::shared_ptr<http::Body> body, std::shared_ptr<Extractor> extractor,
                                              bool strip, DoneFunc onDone);

// Captures the body by the extractor's strategy and hands it over at its end.
std::shared_ptr<http::Body> NewBodyObserver(std::shared_ptr<http::Body> body, std::shared_ptr<Extractor> extractor,
                                            DoneFunc onDone);

}  // namespace halyx::usage
