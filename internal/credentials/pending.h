// Vault changes made ahead of the database record they belong to.
//
// A secret is written to the vault before the record that names it is
// committed; a crash in between would leave the vault holding a secret whose
// write was never acknowledged. So before such a change the vault's earlier
// value (or its absence) is kept, in the vault itself under one reserved
// reference, until the record is committed or the change rolled back. At the
// next start every change still pending is undone: the vault goes back to
// the last acknowledged value.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "internal/credentials/credentials.h"

namespace halyx::credentials {

// The reserved reference that holds the pending changes (a JSON object of
// reference → {"had": bool, "secret": text}, sealed like every secret).
inline const Ref kPendingChangesRef = "credential://app/pending-credential-changes";

class PendingChanges {
 public:
  explicit PendingChanges(std::shared_ptr<Vault> vault) : vault_(std::move(vault)) {}

  // Keeps what ref holds now (nothing, when previous is empty) until Done.
  // Call before changing ref; a failure means the change must not be made.
  errs::Status Begin(const ctx::Context& c, const Ref& ref, const std::optional<Secret>& previous);
  // The record was committed (or the change undone): nothing to undo at the
  // next start.
  errs::Status Done(const ctx::Context& c, const Ref& ref);
  // Undoes every change still pending (at start-up, before the vault is
  // used); the references put back.
  errs::Result<std::vector<Ref>> Repair(const ctx::Context& c);

 private:
  std::mutex mu_;
  std::shared_ptr<Vault> vault_;
};

}  // namespace halyx::credentials
