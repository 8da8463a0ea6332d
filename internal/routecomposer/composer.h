// Turns an operator's written brief into a Smart Route draft with the help of
// a chat model (the generator): the prompt it is sent, the reading of its
// reply into a draft with labelled examples, the silent mending of what can
// be mended, and the list of problems sent back in one repair request. Also
// the byte limits of the whole composer feature. Everything here is pure: no
// I/O, no clock, no shared mutable state.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/route_pack.h"
#include "internal/errs/errs.h"

namespace halyx::routecomposer {

// Byte limits; text is always cut at a UTF-8 character boundary.
inline constexpr size_t MaxRoutes = 12;
inline constexpr size_t MaxExamples = 24;
inline constexpr size_t MaxCandidates = 24;
inline constexpr size_t MaxNameBytes = 128;
inline constexpr size_t MaxRouteNameBytes = 128;
inline constexpr size_t MaxRouteDescription = 2048;
inline constexpr size_t MaxGeneratedRouteDescription = 512;
inline constexpr size_t MaxDescriptionBytes = 4096;
inline constexpr size_t MaxExampleTextBytes = 2048;
inline constexpr size_t MaxEvaluateExampleTextBytes = 16384;
inline constexpr size_t MaxResponseBytes = 98304;
inline constexpr size_t maxIDBytes = 64;
inline constexpr size_t maxProblemValueBytes = 96;
inline constexpr size_t maxRepairContextBytes = 16384;

// One model the composer may use, in the operator's order; the first is the
// fallback of last resort.
struct Candidate {
  std::string ID;
  // Display name, trimmed and cut to 128 bytes; left out of the prompt when empty.
  std::string Name;
  bool IsLocal = false;
};

// A message labelled with the lane it should reach; an empty
// ExpectedRouteID means it fits no lane.
struct RouteDraftExample {
  std::string ID;
  std::string Text;
  std::string ExpectedRouteID;

  friend bool operator==(const RouteDraftExample&, const RouteDraftExample&) = default;
};

struct Proposal {
  domain::RoutePack Draft;
  std::vector<RouteDraftExample> Examples;
  // In the order found; empty means the draft is clean.
  std::vector<std::string> Problems;
};

inline const errs::Error& ErrInvalidProposal = errs::sentinel("invalid route composition proposal");

// The single user message of the first generator request.
std::string BuildPrompt(std::string_view description, const std::vector<Candidate>& candidates);
// The problems of a reply that could not be read at all.
std::vector<std::string> UnreadableProblems();
// Reads one generator reply into a draft whose ID and slug are `slug`. Fails
// only with ErrInvalidProposal; what it can mend comes back as problems.
errs::Result<Proposal> ParseProposal(std::string_view raw, std::string_view slug,
                                     const std::vector<Candidate>& candidates);
// The first balanced JSON object of the reply once reasoning is removed (the
// rest of the text when it never closes); empty without a "{".
std::string ExtractJSON(std::string_view raw);
// The user message of the repair request.
std::string BuildRepairPrompt(const std::vector<std::string>& problems);
// The previous reply as carried into the repair request: reasoning removed,
// trimmed, cut to maxRepairContextBytes.
std::string RepairContext(std::string_view raw);
// The part of a lane description before its first "Not for ..." clause.
std::string AcceptedScope(std::string_view description);

// ---- text helpers shared by the composer's pieces

// A lower-case id of ASCII letters, digits, "-", "." and "_", at most 64 bytes.
std::string normalizeID(std::string_view value);
// id, or id with the first free "-2", "-3", ... suffix within 64 bytes; the
// caller enters the result into taken.
std::string uniqueID(const std::string& id, const std::set<std::string>& taken);
// The reply without its reasoning blocks.
std::string stripReasoning(std::string_view text);

}  // namespace halyx::routecomposer
