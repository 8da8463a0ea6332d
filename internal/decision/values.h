// The value classes shared by definitions and evaluations.
#pragma once

#include <string>
#include <string_view>

#include "internal/decision/decision.h"

namespace halyx::decision {

errs::Error invalid(std::string field, std::string message);

// A JSON value nested at most MaxDepth levels below depth.
bool validJSON(const JSON& v, int depth);
// A non-blank text, or a non-empty list or object of JSON values.
bool validContent(const JSON& v, int depth);
// An object of 2 to 256 non-blank names whose values are null or text.
bool validChoices(const JSON& v);
// A list of 2 to 256 distinct non-blank texts.
bool validChoiceList(const JSON& v);
// A list of 2 to 256 content elements.
bool validLevels(const JSON& v, int depth);
// An object with only "true" and "false", each content.
bool validYesNo(const JSON& v, int depth);

// A JSON document read the way a decoder into a map does: one value,
// repeated members keep their last value.
errs::Result<JSON> decode_value(std::string_view raw);

}  // namespace halyx::decision
