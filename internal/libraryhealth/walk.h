// The one folder walk of the library checks: entries in name order, links
// reported and never followed, folders skippable.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

#include "internal/errs/errs.h"

namespace halyx::libraryhealth::walk_detail {

struct Entry {
  std::string path;
  std::string name;
  // The entry's own facts (links not followed); valid when err is empty.
  struct stat st {};
  bool isDir() const { return S_ISDIR(st.st_mode); }
  bool isLink() const { return S_ISLNK(st.st_mode); }
  bool isRegular() const { return S_ISREG(st.st_mode); }
};

enum class Visit { Continue, SkipDir };

// Visits root and everything below it in lexical order. The visitor gets the
// error met for an entry (the entry's facts are then unset) and may stop the
// walk by returning an error. A missing root is reported to the visitor as
// "does not exist" (errno ENOENT).
using Visitor = std::function<errs::Result<Visit>(const Entry&, const errs::Error&)>;
errs::Status walkModelsDir(const std::string& root, const Visitor& visit);

// Whether err comes from a missing file.
bool notExist(const errs::Error& err);

}  // namespace halyx::libraryhealth::walk_detail
