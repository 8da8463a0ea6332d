// Reading the diagnostic logs of this machine: the runtime's own journal and
// the output of the cluster workers that run here. Every line becomes a safe
// entry before it leaves this package; raw text never does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/diagnosticlogs/entry.h"
#include "internal/errs/errs.h"
#include "internal/jsonx/jsonx.h"
#include "internal/timex/timex.h"

namespace halyx::diagnosticlogs {

// A query that cannot be answered (bad filter, cursor or length).
inline const errs::Error& ErrQuery = errs::sentinel("invalid log query");

inline constexpr size_t MaxEntries = 200;
inline constexpr int64_t MaxReadBytes = 262144;
inline constexpr size_t kMaxLineBytes = 16384;

// One log source of this machine.
struct Source {
  std::string RuntimeVersion;          // set by the caller
  std::string InstalledEngineVersion;  // set by the caller
  std::string ID;                      // "runtime", "runtime.previous" or "worker:<formation>:<rank>"
  std::string Kind;                    // "runtime" or "worker"
  std::string FormationID;
  std::optional<int64_t> Rank;
  std::string Model;
  std::string State;  // "available" or "unavailable"

  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("runtimeVersion", &Source::RuntimeVersion, jsonx::omitempty),
                           jsonx::field("installedEngineVersion", &Source::InstalledEngineVersion, jsonx::omitempty),
                           jsonx::field("id", &Source::ID), jsonx::field("kind", &Source::Kind),
                           jsonx::field("formationId", &Source::FormationID, jsonx::omitempty),
                           jsonx::field("rank", &Source::Rank, jsonx::omitempty),
                           jsonx::field("model", &Source::Model, jsonx::omitempty), jsonx::field("state", &Source::State));
  }
  friend bool operator==(const Source&, const Source&) = default;
};

struct Query {
  std::string Source;  // source id
  std::string Cursor;  // read forwards from here
  std::string Before;  // read backwards, ending here
  std::string Search;
  std::string RequestID;
  std::string Level;      // "", "info" or "error"
  std::string EventType;  // "", "operational" or "gateway"
  timex::Time From;       // zero: not given
  timex::Time To;         // zero: not given
};

struct Page {
  std::string Object = "quav.halyx.log_entries";
  diagnosticlogs::Source Source;
  std::vector<Entry> Data;
  std::string Cursor;
  std::string Earlier;
  bool Gap = false;
  int64_t Omitted = 0;
  std::string Correlation;

  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("object", &Page::Object), jsonx::field("source", &Page::Source),
                           jsonx::field("data", &Page::Data), jsonx::field("cursor", &Page::Cursor, jsonx::omitempty),
                           jsonx::field("earlier", &Page::Earlier, jsonx::omitempty), jsonx::field("gap", &Page::Gap),
                           jsonx::field("omitted", &Page::Omitted), jsonx::field("correlation", &Page::Correlation));
  }
};

// The log sources below the runtime directory; never empty.
std::vector<Source> Discover(const std::string& directory);

// One page of safe entries of one source. ErrQuery for a bad query, the
// system's not-exist error for an unknown source, permission denied for a
// link or a replaced file on the way.
errs::Result<Page> Read(const std::string& directory, const Query& query);

// Vets a source list received from another cluster member.
errs::Result<std::vector<Source>> CleanSources(const std::vector<Source>& sources);
// Vets a page received from another cluster member and rebuilds its entries.
errs::Result<Page> CleanPage(const Page& page);

}  // namespace halyx::diagnosticlogs
