#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "internal/credentials/credentials.h"

namespace halyx::credentials {
namespace {

using namespace std::chrono_literals;

class ScriptedVault : public Vault {
 public:
  errs::Result<Secret> Resolve(const ctx::Context& c, const Ref&) override {
    int n = ++calls;
    return resolve(c, n);
  }
  errs::Status Store(const ctx::Context&, const Ref&, const Secret&) override {
    ++stores;
    if (store_err) return errs::fail(store_err);
    return {};
  }
  errs::Status Delete(const ctx::Context&, const Ref&) override {
    if (delete_err) return errs::fail(delete_err);
    return {};
  }
  std::function<errs::Result<Secret>(const ctx::Context&, int)> resolve;
  std::atomic<int> calls{0};
  std::atomic<int> stores{0};
  errs::Error store_err, delete_err;
};

Secret secret(const std::string& v) { return *NewSecret(v); }

template <class F>
void wait_until(F cond) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "condition not reached";
    std::this_thread::yield();
  }
}

struct Fixture : ::testing::Test {
  std::shared_ptr<ScriptedVault> inner = std::make_shared<ScriptedVault>();
  std::shared_ptr<timex::FakeClock> clock = std::make_shared<timex::FakeClock>(timex::Time::from_unix(1700000000));
  std::shared_ptr<CachingVault> vault = NewCachingVault(inner, DefaultSecretCacheTTL, clock);
  ctx::Context bg = ctx::background();
  const Ref ref = "credential://p/default";
};

using CachingVaultTest = Fixture;

TEST_F(CachingVaultTest, ConcurrentLookupsShareOneInnerCall) {
  std::promise<void> gate;
  auto gate_f = gate.get_future().share();
  inner->resolve = [&](const ctx::Context&, int) -> errs::Result<Secret> {
    gate_f.wait();
    return secret("v");
  };
  auto first = std::async(std::launch::async, [&] { return vault->Resolve(bg, ref); });
  wait_until([&] { return inner->calls.load() == 1; });
  auto second = std::async(std::launch::async, [&] { return vault->Resolve(bg, ref); });
  gate.set_value();
  EXPECT_EQ(first.get()->Value(), "v");
  EXPECT_EQ(second.get()->Value(), "v");
  EXPECT_EQ(inner->calls.load(), 1);
  // Cached for the lifetime, then asked again.
  clock->advance(29s);
  EXPECT_EQ(vault->Resolve(bg, ref)->Value(), "v");
  EXPECT_EQ(inner->calls.load(), 1);
  clock->advance(1s);
  EXPECT_EQ(vault->Resolve(bg, ref)->Value(), "v");
  EXPECT_EQ(inner->calls.load(), 2);
}

TEST_F(CachingVaultTest, FailuresAreHeldBriefly) {
  auto boom = errs::New("keyring offline");
  inner->resolve = [&](const ctx::Context&, int n) -> errs::Result<Secret> {
    if (n <= 2) return errs::fail(boom);
    return errs::fail(ErrNotFound);
  };
  EXPECT_EQ(vault->Resolve(bg, ref).error(), boom);
  clock->advance(49ms);
  EXPECT_EQ(vault->Resolve(bg, ref).error(), boom);
  EXPECT_EQ(inner->calls.load(), 1);
  clock->advance(1ms);
  EXPECT_EQ(vault->Resolve(bg, ref).error(), boom);
  EXPECT_EQ(inner->calls.load(), 2);
  // Not-found is not cached for the lifetime unless asked for.
  clock->advance(50ms);
  EXPECT_TRUE(IsNotFound(vault->Resolve(bg, ref).error()));
  clock->advance(50ms);
  EXPECT_TRUE(IsNotFound(vault->Resolve(bg, ref).error()));
  EXPECT_EQ(inner->calls.load(), 4);
}

TEST_F(CachingVaultTest, NotFoundCachingAndStore) {
  vault->CacheNotFound();
  inner->resolve = [&](const ctx::Context&, int) -> errs::Result<Secret> { return errs::fail(ErrNotFound); };
  EXPECT_TRUE(IsNotFound(vault->Resolve(bg, ref).error()));
  clock->advance(29s);
  EXPECT_TRUE(IsNotFound(vault->Resolve(bg, ref).error()));
  EXPECT_EQ(inner->calls.load(), 1);
  ASSERT_TRUE(vault->Store(bg, ref, secret("new")));
  EXPECT_EQ(vault->Resolve(bg, ref)->Value(), "new");
  EXPECT_EQ(inner->calls.load(), 1);
}

TEST_F(CachingVaultTest, FailedStoreKeepsCacheAndDeleteAlwaysDrops) {
  inner->resolve = [&](const ctx::Context&, int n) -> errs::Result<Secret> { return secret("v" + std::to_string(n)); };
  EXPECT_EQ(vault->Resolve(bg, ref)->Value(), "v1");
  inner->store_err = errs::New("store failed");
  EXPECT_EQ(vault->Store(bg, ref, secret("x")).error(), inner->store_err);
  EXPECT_EQ(vault->Resolve(bg, ref)->Value(), "v1");
  EXPECT_EQ(inner->calls.load(), 1);
  inner->delete_err = errs::New("delete failed");
  EXPECT_EQ(vault->Delete(bg, ref).error(), inner->delete_err);
  EXPECT_EQ(vault->Resolve(bg, ref)->Value(), "v2");
}

TEST_F(CachingVaultTest, CancelledCallerDoesNotPoisonWaiters) {
  std::promise<void> gate;
  auto gate_f = gate.get_future().share();
  inner->resolve = [&](const ctx::Context& c, int n) -> errs::Result<Secret> {
    if (n == 1) {
      gate_f.wait();
      return errs::fail(c.err() ? c.err() : errs::New("unexpected"));
    }
    return secret("fresh");
  };
  auto [cc, cancel] = ctx::with_cancel(bg);
  auto first = std::async(std::launch::async, [&, c = cc] { return vault->Resolve(c, ref); });
  wait_until([&] { return inner->calls.load() == 1; });
  auto waiter = std::async(std::launch::async, [&] { return vault->Resolve(bg, ref); });
  // A waiter whose own context ends gets its context's error.
  auto [short_ctx, short_cancel] = ctx::with_cancel(bg);
  auto impatient = std::async(std::launch::async, [&, c = short_ctx] { return vault->Resolve(c, ref); });
  short_cancel();
  EXPECT_TRUE(errs::is(impatient.get().error(), ctx::ErrCanceled));

  cancel();
  gate.set_value();
  EXPECT_TRUE(errs::is(first.get().error(), ctx::ErrCanceled));
  auto got = waiter.get();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Value(), "fresh");
  EXPECT_EQ(inner->calls.load(), 2);
}

TEST_F(CachingVaultTest, SuccessIsCachedEvenIfCallerWentAway) {
  std::promise<void> gate;
  auto gate_f = gate.get_future().share();
  inner->resolve = [&](const ctx::Context&, int) -> errs::Result<Secret> {
    gate_f.wait();
    return secret("v");
  };
  auto [cc, cancel] = ctx::with_cancel(bg);
  auto first = std::async(std::launch::async, [&, c = cc] { return vault->Resolve(c, ref); });
  wait_until([&] { return inner->calls.load() == 1; });
  cancel();
  gate.set_value();
  EXPECT_EQ(first.get()->Value(), "v");
  EXPECT_EQ(vault->Resolve(bg, ref)->Value(), "v");
  EXPECT_EQ(inner->calls.load(), 1);
}

}  // namespace
}  // namespace halyx::credentials
