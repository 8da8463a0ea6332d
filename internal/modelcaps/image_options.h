// What the OpenAI image models take: the documented qualities of each image
// model family and the sizes they generate, written into a model's metadata
// so that clients can offer them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/modelcaps/rules.h"

namespace halyx::modelcaps {

// The sizes every OpenAI image model generates.
std::vector<std::string> openAIImageSizes();

// The documented qualities of an identity that names a version of an OpenAI
// image model family ("gpt-image-1", or the family with a "-YYYY-MM-DD" date);
// nullopt for any other identity.
std::optional<std::vector<std::string>> documentedOpenAIImageQualities(std::string_view identity);

// For kind "openai" and an id not beginning with "@" whose identity has
// documented qualities: "supportedParameters" = ["size", "quality"] and
// "imageOptions" = {"qualities", "sizes"}, each only when the key is absent.
void ApplyImageOptions(std::string_view kind, std::string_view model_id, boost::json::object& metadata);

// Whether the model edits images as well as generating them.
bool SupportsOpenAIImageEditing(std::string_view model_id, const boost::json::object& metadata);

}  // namespace halyx::modelcaps
