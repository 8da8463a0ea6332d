// The one-shot signal as runtime supervision names it.
#pragma once

#include "internal/ctx/oneshot.h"

namespace halyx::runtimes {

using ctx::OneShot;

}  // namespace halyx::runtimes
