// The inventory of installed managed runtime versions: one row per version
// directory below the runtime directory, filled from the version's metadata
// file when it reads, and marked active from the service record. Nothing here
// follows a symbolic link in place of a directory of the tree.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/domain/operational.h"
#include "internal/errs/errs.h"
#include "internal/jsonx/jsonx.h"
#include "internal/runtimes/catalog.h"

namespace halyx::runtimes {

// "managed runtime inventory <field>: <message>".
struct ManagedRuntimeInventoryError {
  std::string Field;
  std::string Message;
  std::string Error() const { return "managed runtime inventory " + Field + ": " + Message; }
};

using ManagedRuntimeVersion = domain::ManagedRuntimeVersion;

// The runtime directory trimmed and cleaned, and whether it exists. Blank:
// "must be set"; a symbolic link or a non-directory: "must be a real
// directory"; a missing directory is no error.
struct ManagedRuntimeInventoryRoot {
  std::string Path;
  bool Present = false;
};
errs::Result<ManagedRuntimeInventoryRoot> inspectManagedRuntimeInventoryRoot(std::string_view runtime_dir);

// The listing order: service id, then runtime version, both by bytes.
int compareManagedRuntimeVersions(const ManagedRuntimeVersion& a, const ManagedRuntimeVersion& b);

// The rows of one catalogue entry in directory order, all inactive. A symbolic
// link among the versions fails the whole listing.
errs::Result<std::vector<ManagedRuntimeVersion>> listManagedRuntimeVersionsForDescriptor(std::string_view root,
                                                                                        const Descriptor& descriptor);

// The rows of every managed catalogue runtime, sorted; the first damaged
// runtime fails the whole listing. A missing runtime directory lists nothing.
errs::Result<std::vector<ManagedRuntimeVersion>> ListManagedRuntimeVersions(std::string_view runtime_dir);

// The rows of one managed catalogue runtime, sorted. A missing runtime
// directory lists nothing before the id is looked at; a blank id gives "must
// be set", an id that is not a managed catalogue runtime with an executable
// is refused.
errs::Result<std::vector<ManagedRuntimeVersion>> ListManagedRuntimeVersionsForRuntime(std::string_view runtime_dir,
                                                                                      std::string_view runtime_id);

// A copy of the rows with the version the service's managed install names
// marked active; rows unchanged when the record names no managed version.
std::vector<ManagedRuntimeVersion> ManagedRuntimeVersionsWithActiveState(std::vector<ManagedRuntimeVersion> rows,
                                                                         const domain::Service& service);

// Looks a service record up by id: (record, found) or a store error.
using FindServiceFunc =
    std::function<errs::Result<std::optional<domain::Service>>(const ctx::Context&, std::string_view)>;

// The active engine version of each runtime kind ("ollama", "llamacpp", ...):
// the release version (else the runtime version) of the first active row of
// each managed catalogue runtime, a later runtime of the same kind replacing
// an earlier one. Runtimes whose record or listing fails are skipped; nullopt
// without a lookup or when nothing is active.
std::optional<std::map<std::string, std::string>> ActiveEngineVersions(const ctx::Context& c,
                                                                       std::string_view runtime_dir,
                                                                       const FindServiceFunc& find_service);

}  // namespace halyx::runtimes
