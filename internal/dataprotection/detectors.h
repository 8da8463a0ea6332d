// The pattern side of detection: a fixed table of 36 detectors (value
// patterns with check-digit validators, and contextual patterns that read a
// label before its value), run over one text.
//
// Everything here is a pure function of its arguments and the table, which is
// built once and shared read-only by all threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/dataprotection/records.h"
#include "internal/errs/errs.h"

namespace re2 {
class RE2;
}

namespace halyx::dataprotection {

// One finding of a detector; offsets into the text that was searched.
struct detectedSpan {
  Span span;
  std::string detector;
  friend bool operator==(const detectedSpan&, const detectedSpan&) = default;
};

// Every finding of the table, in table order and match order. Never fails.
std::vector<detectedSpan> detect(std::string_view text);
// detect with the field's name as the label of its value ("ssn" before
// "123456789"); a label that is empty, over 128 bytes or holds CR, LF, ":" or
// "=" is not used.
std::vector<detectedSpan> detectField(std::string_view text, std::string_view label);
// fields with every further mention of a labelled organisation name appended
// (detector "organization-reference"); ErrRequestTooLarge past 1024 names.
errs::Result<std::vector<detectedSpan>> organizationReferences(std::string_view text,
                                                               std::vector<detectedSpan> fields);

// The text redaction writes for a category: "[redacted: date of birth]".
std::string placeholderText(std::string_view category);
// "[<category>-<4 hex digits>]" for any of the categories.
const re2::RE2& pseudonymTokenPattern();
// The category index of a name in the category list, or -1.
int categoryIndex(std::string_view category);

// ---- validators: the candidate value in, whether it counts out

bool luhnValid(std::string_view v);
bool ibanValid(std::string_view v);
bool ssnPlausible(std::string_view v);
bool compactSSNValid(std::string_view v);
bool secretShaped(std::string_view v);
bool nonEmptyValue(std::string_view v);
bool webURLValid(std::string_view v);
bool credentialURLValid(std::string_view v);
bool appointmentValid(std::string_view v);
bool dateOfBirthValid(std::string_view v);
bool abaPrefixValid(int prefix);
bool abaRoutingNumberValid(std::string_view v);
bool bankAccountShaped(std::string_view v);
bool ipAddressValid(std::string_view v);
bool macAddressValid(std::string_view v);
bool cardExpirationValid(std::string_view v);
bool recoveryPhraseShaped(std::string_view v);
std::string digitsOnly(std::string_view v);

}  // namespace halyx::dataprotection
