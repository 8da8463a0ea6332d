// The state store this package keeps its records in: the open store handle
// (its database, clock, telemetry write slot and usage-overview cache guard),
// the SQLite layer under it, and the store's forms of time text, JSON columns
// and chunked deletes, named here as the package uses them.
#pragma once

#include "internal/store/sql_conditions.h"
#include "internal/store/store.h"

namespace halyx::telemetrystore {

namespace sqlite = store::sqlite;

using store::appendSQLPage;
using store::as;
using store::decodeJSON;
using store::encodeJSON;
using store::encodeJSONLenient;
using store::ErrStoreClosed;
using store::parseSQLiteOptionalTime;
using store::parseSQLiteTime;
using store::partial_count;
using store::SQLConditions;
using store::SQLiteOptions;
using store::SQLiteStore;
using store::sqliteOptionalTime;
using store::sqlitePruneChunkRows;
using store::sqliteTime;
using store::with_partial_count;

}  // namespace halyx::telemetrystore
