// The validation records of release documents and archives. Each reads as a
// fixed prefix naming the stage, the field, ": " and the message; callers
// recognise a record by its type and compare Field and Message exactly.
#pragma once

#include <string>

#include "internal/errs/errs.h"

namespace halyx::runtimerelease {

// The manifest and artifact rules, signature verification and digest checks.
struct ReleaseManifestError {
  std::string Field;
  std::string Message;
  std::string Error() const { return "runtime release manifest " + Field + ": " + Message; }
};

// The feed envelope, the feed rules, the feed resolver and the feed source.
struct RuntimeReleaseFeedError {
  std::string Field;
  std::string Message;
  std::string Error() const { return "runtime release feed " + Field + ": " + Message; }
};

// The trusted-key list rules and the manifest source.
struct SignedReleaseManifestSourceError {
  std::string Field;
  std::string Message;
  std::string Error() const { return "signed runtime release manifest source " + Field + ": " + Message; }
};

// Archive planning and extraction refusals.
struct ReleaseArchiveError {
  std::string Field;
  std::string Message;
  std::string Error() const { return "runtime release archive " + Field + ": " + Message; }
};

inline errs::Error manifestError(std::string field, std::string message) {
  return errs::typed(ReleaseManifestError{std::move(field), std::move(message)});
}
inline errs::Error feedError(std::string field, std::string message) {
  return errs::typed(RuntimeReleaseFeedError{std::move(field), std::move(message)});
}
inline errs::Error manifestSourceError(std::string field, std::string message) {
  return errs::typed(SignedReleaseManifestSourceError{std::move(field), std::move(message)});
}
inline errs::Error archiveError(std::string field, std::string message) {
  return errs::typed(ReleaseArchiveError{std::move(field), std::move(message)});
}

}  // namespace halyx::runtimerelease
