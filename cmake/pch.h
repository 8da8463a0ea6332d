// Headers that nearly every translation unit parses; compiled once.
#pragma once

#include <algorithm>
#include <any>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/jsonx/jsonx.h"
#include "internal/logging/logging.h"
#include "internal/rawjson/rawjson.h"
#include "internal/textfmt/textfmt.h"
#include "internal/timex/timex.h"
