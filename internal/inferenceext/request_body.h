// The caller's JSON body on the inference road: its bytes and top-level
// members, and the readers of single members that the road's steps share.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errs/errs.h"
#include "internal/httpapi/envelope.h"
#include "internal/inferenceprofile/profile.h"
#include "internal/providers/types.h"

namespace halyx::inferenceext {

// A body's top-level members: name → raw JSON text of the value.
using gatewayBodyObject = providers::BodyObject;

// A request body in both forms: the bytes sent on and their top-level
// members (absent when the bytes are not a JSON object). The bytes are one
// shared buffer: copies of the body share it.
struct gatewayJSONBody {
  providers::Bytes raw;
  std::shared_ptr<const gatewayBodyObject> object;

  // The same body when raw holds the same bytes (no second parse); else a
  // new body over raw's buffer. The error is that of the object parse.
  std::pair<gatewayJSONBody, errs::Error> withRaw(const providers::Bytes& raw) const;
};

inline const errs::Error& errGatewayDuplicateField = errs::sentinel("gateway request body contains a duplicate field");

// The top-level members of an object text (a repeated member keeps its last
// value); errInvalidGatewayJSONObject for anything that is not a JSON object.
// The texts are copies of the members.
errs::Result<gatewayBodyObject> gatewayRequestObject(std::string_view raw);
// A body over raw's buffer, its members read in place.
std::pair<gatewayJSONBody, errs::Error> newGatewayJSONBody(providers::Bytes raw);
// The strict reader of the guard steps: refuses repeated members
// (errGatewayDuplicateField) and anything after the object.
errs::Result<gatewayBodyObject> guardedGatewayRequestObject(std::string_view raw);

// A member's raw text is the literal null (surrounding white space ignored).
bool isJSONNull(std::string_view raw);
// (value, present and not null, valid: absent, null or a JSON boolean).
struct optionalBool {
  bool value = false;
  bool present = false;
  bool valid = true;
};
optionalBool optionalBooleanField(const gatewayBodyObject& object, std::string_view name);

// The profile of the resolved request: the full read of the body for pools
// and for bodies that are not objects, else only "stream".
inferenceprofile::InferenceRequestProfile gatewayInferenceProfile(bool pool, std::string_view endpoint,
                                                                  std::string_view upstreamPath, std::string_view raw,
                                                                  const gatewayJSONBody& body,
                                                                  const errs::Error& bodyErr);
// Output tokens the body asks for (0 when absent or invalid).
int64_t gatewayRequestedOutputTokens(const gatewayBodyObject& object, std::string_view endpoint,
                                     std::string_view upstreamPath);

// Readers of single member texts, shared by the request checks and the
// request log.
namespace body_members {
// The member's raw text; null when absent.
const rawjson::MemberText* member(const gatewayBodyObject& o, std::string_view name);
// Present and not null.
const rawjson::MemberText* present(const gatewayBodyObject& o, std::string_view name);
// The raw texts of the elements of an array text; nullopt when the text is
// not one well-formed array.
std::optional<std::vector<std::string_view>> array_elements(std::string_view text);
bool is_array(std::string_view raw);
bool is_object(std::string_view raw);
// A positive integer token, or nullopt.
std::optional<int64_t> positive_int(std::string_view raw);
}  // namespace body_members

}  // namespace halyx::inferenceext
