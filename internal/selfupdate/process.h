// Starting outside programs: detached in a session of their own, or waited for
// under a deadline with their standard error captured.
#pragma once

#include <string>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"

namespace halyx::selfupdate {

// Starts program in a new session with standard input, output and error on the
// null device, and does not wait for it. Only a failure to start is reported.
errs::Status start_detached(const std::string& program, const std::vector<std::string>& args);

struct CapturedRun {
  int exit_status = -1;  // -1 when killed by a signal
  std::string stderr_text;
};

// Runs program with standard input and output on the null device, collecting
// at most max_stderr bytes of its standard error (the rest is drained), until
// it exits or the context ends; then it is killed. A non-zero exit fails with
// "exit status N", a kill with "signal: killed"; the collected standard error
// is in `out` either way.
errs::Status run_capturing_stderr(const ctx::Context& c, const std::string& program,
                                  const std::vector<std::string>& args, CapturedRun& out,
                                  size_t max_stderr = 1 << 20);

}  // namespace halyx::selfupdate
