// The Hub download transport (internal/hubdownload) under the names the
// actions have always used: every pull and copy of this package fetches
// through it, so its vocabulary is this package's too.
#pragma once

#include "internal/hubdownload/download.h"
#include "internal/hubdownload/download_queue.h"
#include "internal/hubdownload/huggingface.h"

namespace halyx::modelactions {

using namespace hubdownload;

}  // namespace halyx::modelactions
