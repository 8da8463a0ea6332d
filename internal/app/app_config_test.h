// The configuration of an application assembled in a test: everything under
// a temporary folder, runtimes found on the search path, one browser origin.
#pragma once

#include "internal/config/config.h"
#include "testing/tempdir/tempdir.h"

namespace halyx::app {

inline config::Config test_config(const halyx::testing::TempDir& dir) {
  config::Config cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = 3939;
  cfg.AuthToken = "service-secret";
  cfg.DatabasePath = dir.file("halyx.db");
  cfg.RuntimeDir = dir.file("runtimes");
  cfg.ModelCacheDir = dir.file("models");
  cfg.CredentialFile = dir.file("credentials.sealed");
  cfg.RuntimeInstallPolicy = "path";
  cfg.CORSOrigins = {"https://env.example"};
  return cfg;
}

}  // namespace halyx::app
