// Whole-file reads and writes, folder creation and crash-safe file replacement.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errs/errs.h"

namespace halyx::fileio {

// No bound on what a read may return.
inline constexpr size_t kNoLimit = 0;

struct ReadOptions {
  size_t limit = kNoLimit;
  // When false, a symbolic link as the last part of the path fails the open
  // (ELOOP) instead of being read through.
  bool follow_links = true;
};

// The whole file. Failures read "open <path>: <system text>" or "read <path>:
// <system text>" and carry the error number (errs::has_errno(err, ENOENT) tells
// a missing file); with a limit, a longer file fails with "<path> is larger
// than <limit> bytes".
errs::Result<std::string> read_file(const std::string& path, const ReadOptions& opts);
errs::Result<std::string> read_file(const std::string& path, size_t limit = kNoLimit);
// The rest of an open file, named name in errors; the descriptor stays open.
errs::Result<std::string> read_fd(int fd, std::string_view name, size_t limit = kNoLimit);

// Writes all of data to an open descriptor, going on after short writes and
// interrupted calls. Failures read "write <name>: <system text>".
errs::Status write_all(int fd, std::string_view data, std::string_view name);

// The folder part of a path, as a lexical operation: "a/b//c" gives "a/b",
// "/c" gives "/", and "c" gives ".".
std::string parent_dir(std::string_view path);

// The target text of a symbolic link, not followed further. Fails with
// "readlink <path>: <system text>".
errs::Result<std::string> read_link(const std::string& path);
// The path with every symbolic link, "." and ".." resolved; the file must
// exist. Fails with "realpath <path>: <system text>".
errs::Result<std::string> real_path(const std::string& path);

// Whether path names a regular file this process may execute.
bool is_executable_file(const std::string& path);
// The first "<dir>/<name>" along a colon-separated search path that is an
// executable file (an empty entry is the current directory), as $PATH is
// searched; nullopt when there is none.
std::optional<std::string> find_on_search_path(std::string_view name, std::string_view search_path);

// Creates the folder path and its missing parents. Folders it creates get
// mode (less the umask); existing ones keep theirs. Fails "mkdir <folder>:
// <system text>" for the folder that could not be made, or with ENOTDIR when
// path or one of its parents is not a folder.
errs::Status make_dirs(const std::string& path, mode_t mode);

// The steps of a replacement that a test can make fail; an empty one does the
// system call.
struct ReplaceHooks {
  std::function<errs::Status(int fd)> sync;
  std::function<errs::Status(const std::string& from, const std::string& to)> rename;
};

struct ReplaceOptions {
  // The file's mode, set on the temporary file before it takes the name.
  mode_t mode = 0600;
  // The temporary file is "<folder>/<prefix>XXXXXX"; empty: ".<name>.tmp-".
  std::string temp_prefix;
  ReplaceHooks hooks;
};

// The step of a failed replacement, as the detail of its error: "create",
// "write", "chmod", "sync", "close", "rename" or "sync folder".
struct ReplaceStep {
  std::string_view step;
};

// Replaces path with data so that a crash leaves the old file or the new one,
// never a part: the data goes to a temporary file in the same folder, which is
// given its mode, flushed to disk, closed and renamed over path; then the
// folder is flushed so the rename itself survives. The folder must exist. On a
// failure before the rename the temporary file is removed and path is as it
// was. Errors are the system call's ("write <temp>: no space left on device")
// or the hook's, with a ReplaceStep detail.
errs::Status replace_file(const std::string& path, std::string_view data, const ReplaceOptions& opts = {});

// The step of a replace_file failure, or "" for another error.
std::string_view failed_step(const errs::Error& err);

// What a caller calls each step in its own errors.
struct StepTexts {
  std::string_view create, chmod, write, sync, close, rename, sync_folder;
};
// A replace_file failure as "<the failed step's text>: <err>".
errs::Error describe_failure(const errs::Error& err, const StepTexts& texts);

}  // namespace halyx::fileio
