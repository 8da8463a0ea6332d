// Endpoint families from what a runtime or provider says about a model
// (capability names, an id naming an embedding model) and the decision mark.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/domain/catalog.h"

namespace halyx::endpointfamilies {

// Names in a decoded value: strings, array items, object keys (a key whose
// value is a boolean only when true), walked to any depth.
std::vector<std::string> capabilityNames(const boost::json::value& value);
// Somewhere in the value a key whose value is false names embeddings for the kind.
bool explicitlyDisablesEmbeddingCapability(const boost::json::value& value, std::string_view kind);

// The families the names ask for, in the kind's table order, only those it serves.
std::vector<domain::EndpointFamily> endpointFamiliesFromCapabilityNames(std::string_view kind,
                                                                        const std::vector<std::string>& names);
// The kind's families that requested holds, in the kind's table order, each once.
std::vector<domain::EndpointFamily> supportedEndpointFamilies(std::string_view kind,
                                                              const std::vector<domain::EndpointFamily>& requested);
// Chat, responses and messages where served (mlx, ollama, llamacpp); chat
// completions for openai-compatible-local; the kind's families otherwise.
std::vector<domain::EndpointFamily> defaultGenerativeEndpointFamilies(std::string_view kind);
// ["openai.embeddings"] for an id that names an embedding model on a kind
// that serves embeddings; empty otherwise.
std::vector<domain::EndpointFamily> localEmbeddingIdentityFallback(std::string_view kind, std::string_view model_id);

// The model serves "evaluation.systemone" alone and carries "decision".
void markDecisionModel(domain::Model& model, const domain::DecisionCapability& capability);

}  // namespace halyx::endpointfamilies
