// The log folders are read and written only through a rooted handle.
#pragma once

#include "internal/fileio/rooted_dir.h"

namespace halyx::diagnosticlogs {

using Root = fileio::RootedDir;

}  // namespace halyx::diagnosticlogs
