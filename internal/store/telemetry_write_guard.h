// Used by the store's telemetry writers after they took the telemetry write slot.
#pragma once

#include "internal/store/store.h"

namespace halyx::store {

// Gives the telemetry write slot, once taken, back on every way out.
class TelemetryWriteGuard {
 public:
  explicit TelemetryWriteGuard(SQLiteStore& s) : s_(s) {}
  ~TelemetryWriteGuard() { s_.releaseTelemetryWrite(); }
  TelemetryWriteGuard(const TelemetryWriteGuard&) = delete;
  TelemetryWriteGuard& operator=(const TelemetryWriteGuard&) = delete;

 private:
  SQLiteStore& s_;
};

}  // namespace halyx::store
