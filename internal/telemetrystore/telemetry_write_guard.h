// Used by the store's telemetry writers after they took the telemetry write slot.
#pragma once

#include "internal/telemetrystore/store_layer.h"

namespace halyx::telemetrystore {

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

}  // namespace halyx::telemetrystore
