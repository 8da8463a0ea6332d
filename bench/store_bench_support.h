// Pieces shared by the store benchmarks: a store in a temporary folder and a
// completed chat usage event.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "internal/domain/telemetry_records.h"
#include "internal/store/store.h"

namespace halyx::storebench {

// A store opened in a new folder under the temporary directory, removed with it.
class BenchStore {
 public:
  explicit BenchStore(const std::string& prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    dir_ = ::mkdtemp(tmpl.data());
    auto s = store::SQLiteStore::OpenSQLite(ctx::background(), dir_ + "/halyx.db");
    if (s) store_ = *s;
    else error_ = s.error().message();
  }
  ~BenchStore() {
    (void)store_.Close();
    std::filesystem::remove_all(dir_);
  }
  store::SQLiteStore& get() { return store_; }
  const std::string& error() const { return error_; }
  void fail(std::string message) { error_ = std::move(message); }

 private:
  std::string dir_;
  std::string error_;
  store::SQLiteStore store_;
};

// Stops the benchmark on a failed step.
inline void must(const errs::Status& st) {
  if (!st) {
    fprintf(stderr, "%s\n", st.error().message().c_str());
    std::abort();
  }
}

// A store that lives for the whole program, opened once; a failed open stops it.
inline BenchStore& shared_store(const std::string& prefix) {
  auto* b = new BenchStore(prefix);
  if (!b->error().empty()) {
    fprintf(stderr, "open: %s\n", b->error().c_str());
    std::abort();
  }
  return *b;
}

// A successful chat call of a local model with token counts and tool calls.
inline domain::UsageEvent chat_usage_event(int64_t n) {
  domain::UsageEvent e;
  e.ID = "evt-" + std::to_string(n);
  e.RequestID = "hlx_req_" + std::to_string(n);
  e.Endpoint = "openai.chat_completions";
  e.ProviderID = "ollama";
  e.ProviderKind = "ollama";
  e.ResolvedModelID = "qwen3:8b";
  e.TokenID = "tok-1";
  e.Status = 200;
  e.Success = e.UsageRecorded = true;
  e.DurationMS = 900;
  e.InputTokens = 1200;
  e.OutputTokens = 300;
  e.TotalTokens = 1500;
  e.ToolCalls = {{"search", 1}, {"fetch", 2}};
  e.CreatedAt = timex::now();
  return e;
}

}  // namespace halyx::storebench
