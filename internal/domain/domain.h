// The shared domain records of the runtime service: the catalogue (providers,
// models, presets, Smart Routes, inference pools), the operational records
// (services, jobs, tokens, audit events, settings, connected apps), placement
// and benchmark records, the usage rules and telemetry records, the
// data-protection and tool-access models, and the feature records (tool
// gateway, web search, gallery, nodes, cluster), with their value lists,
// limits and small rules.
#pragma once

#include "internal/domain/audit_actions.h"
#include "internal/domain/catalog.h"
#include "internal/domain/cluster_benchmark.h"
#include "internal/domain/data_protection.h"
#include "internal/domain/feature_records.h"
#include "internal/domain/inference_pool.h"
#include "internal/domain/operational.h"
#include "internal/domain/placement.h"
#include "internal/domain/route_pack.h"
#include "internal/domain/telemetry_records.h"
#include "internal/domain/tool_access.h"
#include "internal/domain/tool_gateway.h"
#include "internal/domain/usage.h"
