#include "internal/inferenceext/request_settings.h"

#include <gtest/gtest.h>

namespace halyx::inferenceext {
namespace {

// A settings row source that counts its reads.
class rowSource : public store::SettingsReader {
 public:
  errs::Result<std::optional<domain::SettingsOverride>> GetSettingsOverride(const ctx::Context&) override {
    ++reads;
    if (err) return errs::fail(err);
    return row;
  }
  std::optional<domain::SettingsOverride> row;
  errs::Error err;
  int reads = 0;
};

domain::SettingsOverride row_with_ollama_context(int64_t context_length, bool disable_thinking = false) {
  domain::SettingsOverride row;
  row.RuntimeTuning.Ollama.ContextLength = context_length;
  row.RuntimeTuning.Ollama.DisableThinking = disable_thinking;
  row.RuntimeTuning.MLX.SmartConcurrency = true;
  return row;
}

ctx::Context with_snapshot(httpapi::GatewaySettingsSnapshot snap) {
  return ctx::with_value(ctx::background(), gatewaySettingsSnapshotContextKey,
                         gatewaySettingsSnapshotPtr(std::make_shared<httpapi::GatewaySettingsSnapshot>(std::move(snap))));
}

TEST(CurrentRuntimeTuning, TheRequestSnapshotWinsOverTheStore) {
  rowSource store;
  store.row = row_with_ollama_context(2048);
  auto [tuning, err] = currentRuntimeTuning(with_snapshot({row_with_ollama_context(8192), true, {}}), &store);
  EXPECT_FALSE(err);
  EXPECT_EQ(tuning.Ollama.ContextLength, 8192);
  // Read-normalised: GPU offload reads as enabled, the retired MLX switch as off.
  EXPECT_EQ(tuning.LlamaCpp.GPUOffload, "enabled");
  EXPECT_FALSE(tuning.MLX.SmartConcurrency);
  EXPECT_EQ(store.reads, 0);

  // A snapshot without a row, or holding an error, gives the empty tuning.
  auto [missing, missing_err] = currentRuntimeTuning(with_snapshot({std::nullopt, false, {}}), &store);
  EXPECT_FALSE(missing_err);
  EXPECT_EQ(missing, domain::RuntimeTuningSettings{}.Normalized());
  auto failed = errs::New("disk I/O error");
  auto [broken, broken_err] = currentRuntimeTuning(with_snapshot({std::nullopt, false, failed}), &store);
  EXPECT_EQ(broken_err, failed);
  EXPECT_EQ(broken, domain::RuntimeTuningSettings{}.Normalized());
  EXPECT_EQ(store.reads, 0);
}

TEST(CurrentRuntimeTuning, WithoutSnapshotReadsTheStore) {
  rowSource store;
  store.row = row_with_ollama_context(4096, true);
  auto [tuning, err] = currentRuntimeTuning(ctx::background(), &store);
  EXPECT_FALSE(err);
  EXPECT_EQ(tuning.Ollama.ContextLength, 4096);
  EXPECT_EQ(store.reads, 1);

  store.row.reset();
  auto [none, none_err] = currentRuntimeTuning(ctx::background(), &store);
  EXPECT_FALSE(none_err);
  EXPECT_EQ(none.LlamaCpp.GPUOffload, "enabled");

  store.err = errs::New("database is locked");
  auto [failed, failed_err] = currentRuntimeTuning(ctx::background(), &store);
  EXPECT_EQ(failed_err, store.err);
  EXPECT_EQ(failed, domain::RuntimeTuningSettings{}.Normalized());
}

TEST(SuppressRuntimeReasoning, OnlyOllamaWithThinkingDisabled) {
  rowSource store;
  store.row = row_with_ollama_context(0, true);
  EXPECT_TRUE(suppressRuntimeReasoning(ctx::background(), &store, "ollama"));
  EXPECT_FALSE(suppressRuntimeReasoning(ctx::background(), &store, "Ollama"));
  EXPECT_FALSE(suppressRuntimeReasoning(ctx::background(), &store, "llamacpp"));
  store.err = errs::New("database is locked");
  EXPECT_FALSE(suppressRuntimeReasoning(ctx::background(), &store, "ollama"));
}

}  // namespace
}  // namespace halyx::inferenceext
