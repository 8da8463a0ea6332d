// The data-protection evidence of one Smart Route decision: what the scan of
// the request found and what was done with it. The gateway writes it; the
// live view and the support export pass it through unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "internal/domain/data_protection.h"
#include "internal/jsonx/jsonx.h"

namespace halyx::domain {

struct RouteDecisionDataProtection {
  bool Protected = false;
  bool Checked = false;
  // "clean", "private_data_found", "blocked", "unavailable" or "bypassed_by_policy".
  std::string Result;
  int64_t RedactionCount = 0;
  std::vector<std::string> Categories;
  // "continue", "redact_continue", "block", "route_redacted_to_private_target"
  // or "route_original_to_private_target".
  std::string Action;
  int64_t ProcessingMS = 0;
  int64_t FieldsChecked = 0;
  int64_t BytesChecked = 0;
  int64_t CacheHits = 0;
  std::string FallbackInput;
  bool OriginalAllowed = false;
  std::vector<std::string> BlockedCategories;
  std::vector<DataProtectionFinding> Findings;

  friend bool operator==(const RouteDecisionDataProtection&, const RouteDecisionDataProtection&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field, jsonx::omitempty;
    using E = RouteDecisionDataProtection;
    return std::make_tuple(field("protected", &E::Protected), field("checked", &E::Checked),
                           field("result", &E::Result, omitempty), field("redactionCount", &E::RedactionCount, omitempty),
                           field("categories", &E::Categories, omitempty), field("action", &E::Action, omitempty),
                           field("processingMs", &E::ProcessingMS, omitempty),
                           field("fieldsChecked", &E::FieldsChecked, omitempty),
                           field("bytesChecked", &E::BytesChecked, omitempty),
                           field("cacheHits", &E::CacheHits, omitempty),
                           field("fallbackInput", &E::FallbackInput, omitempty),
                           field("originalAllowed", &E::OriginalAllowed, omitempty),
                           field("blockedCategories", &E::BlockedCategories, omitempty),
                           field("findings", &E::Findings, omitempty));
  }
};
HALYX_JSON_CODEC(RouteDecisionDataProtection);

}  // namespace halyx::domain
