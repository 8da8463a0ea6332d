// Coding agents connected to the gateway from another machine (or this one):
// the supported agents, the broker of short-lived single-use enrolment codes,
// the agents' configuration files, the model catalogue the Codex agents read,
// and the setup scripts that redeem a code and write the files.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/catalog.h"
#include "internal/errs/errs.h"
#include "internal/jsonx/jsonx.h"
#include "internal/timex/timex.h"

namespace halyx::codingagents {

using Agent = std::string;

struct Definition {
  std::string_view Agent;
  std::string_view DisplayName;
  std::string_view EndpointFamily;
};

// The supported agents; nullptr for any other name (compared exactly).
const Definition* Find(std::string_view agent);

inline constexpr timex::Duration DefaultEnrollmentTTL = std::chrono::minutes(15);
inline constexpr size_t maxEnrollments = 16;
inline constexpr size_t enrollmentRandom = 32;
inline constexpr int64_t DefaultContextLength = 262144;
inline constexpr std::string_view codePrefix = "quav_halyx_agent_";

inline const errs::Error& ErrEnrollmentLimit = errs::sentinel("too many coding agent enrollments are active");
inline const errs::Error& ErrEnrollmentInvalid =
    errs::sentinel("coding agent enrollment code is invalid, expired, or already used");

struct Enrollment {
  std::string Agent;
  std::string ModelName;
  int64_t ContextLength = 0;
  std::vector<std::string> AllowedModels;
  friend bool operator==(const Enrollment&, const Enrollment&) = default;
};

struct BrokerOptions {
  timex::Duration TTL{0};
  std::function<timex::Time()> Now;
  // Fills the buffer with random bytes; false when it could not.
  std::function<bool(unsigned char*, size_t)> RandRead;
};

struct Minted {
  std::string code;
  timex::Time expiresAt;
};

// The pending enrolments, kept in memory by the hash of their code only.
class Broker {
 public:
  explicit Broker(BrokerOptions options = {});

  errs::Result<Minted> Mint(const Enrollment& enrollment);
  // The code stays valid.
  errs::Result<Enrollment> Verify(std::string_view code);
  // The code is spent, at most once even for concurrent callers.
  errs::Result<Enrollment> Consume(std::string_view code);
  size_t RevokeAll();

 private:
  struct pending {
    Enrollment enrollment;
    timex::Time expiresAt;
  };
  errs::Result<Enrollment> lookup(std::string_view code, bool consume);
  void pruneLocked(timex::Time now);

  timex::Duration ttl_;
  std::function<timex::Time()> now_;
  std::function<bool(unsigned char*, size_t)> randRead_;
  std::mutex mu_;
  std::map<std::string, pending, std::less<>> active_;
};

// The SHA-256 of the code's bytes, lower-case hex.
std::string codeHash(std::string_view code);

// ---- configuration files

inline constexpr std::string_view tokenPlaceholder = "__HALYX_TOKEN__";
inline constexpr std::string_view homePlaceholder = "__HALYX_HOME__";

struct RenderParams {
  std::string Agent;
  std::string BaseURL;
  std::string Token;
  std::string ModelName;
  int64_t ContextLength = 0;
};

struct File {
  std::string Path;
  std::string Mode;
  std::string Content;
  friend bool operator==(const File&, const File&) = default;
  template <class = void>
  static constexpr auto json_fields() {
    using jsonx::field;
    return std::make_tuple(field("path", &File::Path), field("mode", &File::Mode), field("content", &File::Content));
  }
};

std::vector<File> ConfigFiles(const RenderParams& params);
std::string renderClaudeSettings(const RenderParams& params);
std::string renderCodexConfig(const RenderParams& params);
// A TOML basic string; backslashes, double quotes and control characters escaped.
std::string tomlString(std::string_view text);

// ---- the Codex model catalogue

struct CatalogEntry {
  std::string Slug;
  std::string DisplayName;
  int64_t Priority = 0;
  int64_t ContextWindow = 0;
};

// The catalogue document {"models": [...]} of the given entries.
std::string CatalogJSON(const std::vector<CatalogEntry>& entries);
std::vector<CatalogEntry> BuildCatalog(const std::vector<domain::Model>& models);
// The context window of a model: its metadata "contextLength" when positive, else the default.
int64_t ModelContextLength(const domain::Model& model);

// ---- setup scripts

struct SetupScriptParams {
  std::string BaseURL;
  Enrollment enrollment;
  std::string Code;
};

std::string RenderSetupScript(const SetupScriptParams& params);
std::string RenderSetupScriptPowerShell(const SetupScriptParams& params);
// A PowerShell literal string: single quotes, inner single quotes doubled.
std::string powerShellQuote(std::string_view text);

}  // namespace halyx::codingagents
