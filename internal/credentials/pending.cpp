#include "internal/credentials/pending.h"

#include <map>

#include <openssl/crypto.h>

#include "internal/jsonx/jsonx.h"

namespace halyx::credentials {

namespace {

struct Undo {
  bool had = false;
  std::string secret;
  template <class = void>
  static constexpr auto json_fields() {
    return std::make_tuple(jsonx::field("had", &Undo::had), jsonx::field("secret", &Undo::secret));
  }
};

using Journal = std::map<std::string, Undo>;

void wipe(Journal& j) {
  for (auto& [ref, u] : j) OPENSSL_cleanse(u.secret.data(), u.secret.size());
}

errs::Result<Journal> read_journal(Vault& v, const ctx::Context& c) {
  auto got = v.Resolve(c, kPendingChangesRef);
  if (!got) {
    if (IsNotFound(got.error())) return Journal{};
    return errs::fail(errs::wrap(got.error(), "read pending credential changes"));
  }
  auto j = jsonx::decode<Journal>(got->Value());
  if (!j) return errs::fail("pending credential changes are unreadable");
  return std::move(*j);
}

errs::Status write_journal(Vault& v, const ctx::Context& c, Journal& j) {
  errs::Status st;
  if (j.empty()) {
    st = v.Delete(c, kPendingChangesRef);
    if (!st && IsNotFound(st.error())) st = {};
  } else {
    std::string text = jsonx::encode(j);
    auto secret = NewSecret(text);
    OPENSSL_cleanse(text.data(), text.size());
    st = secret ? v.Store(c, kPendingChangesRef, *secret) : errs::fail(secret.error());
  }
  wipe(j);
  if (!st) return errs::fail(errs::wrap(st.error(), "write pending credential changes"));
  return st;
}

}  // namespace

errs::Status PendingChanges::Begin(const ctx::Context& c, const Ref& ref, const std::optional<Secret>& previous) {
  std::lock_guard lock(mu_);
  auto j = read_journal(*vault_, c);
  if (!j) return errs::fail(j.error());
  // A change already pending on ref keeps its older value: that one is
  // still the last acknowledged.
  if (!j->contains(ref)) {
    (*j)[ref] = Undo{previous.has_value(), previous ? previous->Value() : std::string()};
  }
  return write_journal(*vault_, c, *j);
}

errs::Status PendingChanges::Done(const ctx::Context& c, const Ref& ref) {
  std::lock_guard lock(mu_);
  auto j = read_journal(*vault_, c);
  if (!j) return errs::fail(j.error());
  if (j->erase(ref) == 0) {
    wipe(*j);
    return {};
  }
  return write_journal(*vault_, c, *j);
}

errs::Result<std::vector<Ref>> PendingChanges::Repair(const ctx::Context& c) {
  std::lock_guard lock(mu_);
  auto j = read_journal(*vault_, c);
  if (!j) return errs::fail(j.error());
  std::vector<Ref> restored;
  for (auto it = j->begin(); it != j->end();) {
    const auto& [ref, undo] = *it;
    errs::Status st;
    if (undo.had) {
      auto secret = NewSecret(undo.secret);
      st = secret ? vault_->Store(c, ref, *secret) : errs::fail(secret.error());
    } else {
      st = vault_->Delete(c, ref);
      if (!st && IsNotFound(st.error())) st = {};
    }
    if (!st) {
      wipe(*j);
      return errs::fail(errs::wrap(st.error(), "restore credential"));
    }
    restored.push_back(ref);
    OPENSSL_cleanse(it->second.secret.data(), it->second.secret.size());
    it = j->erase(it);
  }
  if (auto st = write_journal(*vault_, c, *j); !st) return errs::fail(st.error());
  return restored;
}

}  // namespace halyx::credentials
