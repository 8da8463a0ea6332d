// The public form of jobs: what of a job's free metadata map may leave the
// service in a reply or a stream event. Only a fixed list of keys survives,
// each tested and normalised by its own rule; everything else (paths, hosts,
// engine output, member internals) stays in the store.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/domain/operational.h"

namespace halyx::controlapi {

// The public metadata of a job: nullopt when the input is empty or no key
// survives. The input is never changed; applying it to its own output gives
// the same map.
std::optional<boost::json::object> publicJobMetadata(const boost::json::object& metadata);

// The job with its metadata replaced by the public metadata.
domain::Job publicJob(const domain::Job& job);
// Each job in public form, same length and order.
std::vector<domain::Job> publicJobs(const std::vector<domain::Job>& jobs);

// The public text rule: trimmed, not empty, at most max_bytes, and free of
// CR, LF, "/", "\", "://" and "~"; a refused value is dropped whole (nullopt).
std::optional<std::string> publicJobToken(std::string_view value, size_t max_bytes);
std::optional<std::string> publicJobText(std::string_view value, size_t max_bytes);

// The trimmed string under key, or "" for a missing key or another form.
std::string jobMetadataString(const boost::json::object& metadata, std::string_view key);

// "^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$": provider and service ids.
bool validProviderID(std::string_view id);

namespace jobmeta {
// "^mbr_[A-Za-z0-9_-]{1,124}$"
bool valid_member_id(std::string_view id);
// 3 to 40 characters of a-z, 0-9, "-" and "_".
bool valid_formation_id(std::string_view id);
// The ids under which the runtimes hold the Smart Route router model.
bool is_router_model_id(std::string_view id);
}  // namespace jobmeta

}  // namespace halyx::controlapi
