#include "internal/egress/egress.h"

#include <gtest/gtest.h>

namespace halyx::egress {
namespace {

TEST(LoopbackURL, Table) {
  struct Case {
    const char* url;
    bool loopback;
  };
  const Case cases[] = {
      {"http://LOCALHOST.:11434", true},
      {"https://ollama.localhost/v1", true},
      {"http://[::1]:8080", true},
      {"http://127.0.0.2", true},
      {"http://[::ffff:127.0.0.1]:80/", true},
      {"  http://127.0.0.1:11434  ", true},
      {"unix:///var/run/engine.sock", true},
      {"HTTP+UNIX://%2Ftmp%2Fsock/v1", true},
      {"https+unix:///tmp/s", true},
      {"ftp://127.0.0.1", false},
      {"127.0.0.1:11434", false},
      {"localhost:11434", false},
      {"http://192.168.1.20:11434", false},
      {"http://localhost.example.com", false},
      {"http://", false},
      {"", false},
      {"http://[::2]", false},
      {"http://10.0.0.1", false},
      {"not a url at all", false},
  };
  for (const auto& c : cases) EXPECT_EQ(loopbackURL(c.url), c.loopback) << c.url;
}

domain::Provider provider(std::string kind, std::string base, std::string override = "") {
  domain::Provider p;
  p.ID = "p";
  p.Kind = std::move(kind);
  p.BaseURL = std::move(base);
  p.LocalityOverride = std::move(override);
  return p;
}

TEST(ProviderCanLeaveMachine, Table) {
  struct Case {
    domain::Provider p;
    bool leaves;
  };
  const Case cases[] = {
      {provider("ollama", ""), false},
      {provider("ollama", "   "), false},
      {provider("ollama", "http://127.0.0.1:11434"), false},
      {provider("ollama", "http://192.168.1.5:11434"), true},
      {provider("mlx", "unix:///tmp/mlx.sock"), false},
      {provider("llamacpp", "http://localhost:8080"), false},
      {provider("foundationmodels", ""), false},
      {provider("openai-compatible-local", ""), true},
      {provider("openai-compatible-local", "http://127.0.0.1:1234/v1"), false},
      {provider("openai-compatible-local", "unix:///tmp/s"), false},
      {provider("ollama", "http://127.0.0.1:11434", "cloud"), true},
      {provider("ollama", "http://192.168.1.5", "local"), true},
      {provider("cliproxy", "http://127.0.0.1:8317"), true},
      {provider("cluster", ""), true},
      {provider("images", "http://127.0.0.1:1"), true},
      {provider("halyx", "http://127.0.0.1:3939"), true},
      {provider("openai", ""), true},
      {provider("something-new", ""), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProviderCanLeaveMachine(c.p), c.leaves) << c.p.Kind << " " << c.p.BaseURL << " " << c.p.LocalityOverride;
  }
}

TEST(CanLeaveMachine, ModelNeedsLocalFlagAndProvider) {
  domain::Model local;
  local.IsLocal = true;
  domain::Model remote;
  auto ollama = provider("ollama", "");
  EXPECT_FALSE(CanLeaveMachine(local, &ollama));
  EXPECT_TRUE(CanLeaveMachine(remote, &ollama));
  EXPECT_TRUE(CanLeaveMachine(local, nullptr));
}

}  // namespace
}  // namespace halyx::egress
