// What a model's metadata says about image input and tool use.
//
// Stands in for the model capability rules of the catalogue package until it
// exists. Answers are (supported, known): known false means the metadata says
// nothing, and supported must then not be read as a refusal.
#pragma once

#include <string_view>

#include <boost/json/object.hpp>

namespace halyx::gateway {

struct Capability {
  bool supported = false;
  bool known = false;
};

// "supportedParameters" when it lists anything.
Capability SupportsParameter(const boost::json::object& metadata, std::string_view name);
// "inputModalities" when it lists anything, else capability evidence for "vision".
Capability ImageInput(const boost::json::object& metadata);
// "foundationmodels" models take text only; other kinds read the metadata.
Capability ImageInputForKind(std::string_view kind, const boost::json::object& metadata);
// The supported parameter "tools", else capability evidence for "tools".
Capability ToolUse(const boost::json::object& metadata);

}  // namespace halyx::gateway
