// The coded failure of runtime and model actions, kept below both so that
// the download and copy transports report the same errors as the executor
// without depending on it: the error record, its builder, the model action
// codes and the helpers every model action uses.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "internal/errs/errs.h"

namespace halyx::actionerrors {

// The typed failure of every runtime and model action; found with
// errs::as<ActionError>.
struct ActionError {
  std::string Code;
  // A sentence for the user.
  std::string Message;
  // Merged into the failed job's metadata.
  boost::json::object Metadata;
  // The cause; may be empty.
  errs::Error Err;

  // The message, then ": " and the cause's text when there is a cause.
  std::string Error() const;
};

// An error carrying an ActionError; the cause stays identifiable through it.
errs::Error newActionError(std::string_view code, std::string message, errs::Error cause = {},
                           boost::json::object metadata = {});

// ---- model actions

inline constexpr std::string_view CodeRequestFailed = "MODEL_ACTION_REQUEST_FAILED";
inline constexpr std::string_view CodeUnsupported = "MODEL_ACTION_UNSUPPORTED";
inline constexpr std::string_view CodeInvalidResponse = "MODEL_ACTION_INVALID_RESPONSE";
inline constexpr std::string_view CodeStoreFailed = "MODEL_ACTION_STORE_FAILED";
inline constexpr std::string_view CodeModelInUse = "MODEL_ACTION_MODEL_IN_USE";
inline constexpr std::string_view CodeRuntimeSetupFailed = "MODEL_RUNTIME_SETUP_FAILED";
inline constexpr std::string_view CodeUnauthorized = "MODEL_ACTION_UNAUTHORIZED";
inline constexpr std::string_view CodeCredentialStoreError = "MODEL_ACTION_CREDENTIAL_STORE_ERROR";
inline constexpr std::string_view CodeLoadFailed = "MODEL_ACTION_LOAD_FAILED";
inline constexpr std::string_view CodeInsufficientDiskSpace = "INSUFFICIENT_DISK_SPACE";
inline constexpr std::string_view CodeCopyRefused = "MODEL_COPY_REFUSED";

inline constexpr std::string_view ModelActionFailedMessage = "Model action failed.";

// The ActionError in err's chain, or MODEL_ACTION_REQUEST_FAILED "Model
// action failed." with err as its cause.
ActionError actionErrorOf(const errs::Error& err);
// MODEL_ACTION_UNSUPPORTED with the message, no cause and no metadata.
errs::Error unsupportedAction(std::string message);
// MODEL_ACTION_STORE_FAILED with the message and the cause.
errs::Error storeError(std::string message, errs::Error cause);

}  // namespace halyx::actionerrors
