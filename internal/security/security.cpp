#include "internal/security/security.h"

#include <array>
#include <iterator>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/textfmt/textfmt.h"

namespace halyx::security {

namespace json = boost::json;

namespace {

constexpr std::array<std::string_view, 16> kSecretFieldNames = {
    "accesstoken", "apikey",   "apisecret", "authorization", "authtoken",    "bearertoken", "clientsecret", "credential",
    "credentials", "password", "passwd",    "privatekey",    "refreshtoken", "secret",      "secretkey",    "token"};

constexpr std::array<std::string_view, 8> kSecretHeaderNames = {
    "apikey", "authorization", "cookie", "proxyauthorization", "setcookie", "xapikey", "xamzsecuritytoken", "xquavhalyxtoken"};

template <size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view name) {
  for (auto s : set)
    if (s == name) return true;
  return false;
}

// Matches one rune that is neither a letter nor a decimal digit.
const RE2& non_alnum() {
  static const RE2 re("[^\\p{L}\\p{Nd}]");
  return re;
}

}  // namespace

std::string normalize_name(std::string_view key) {
  bool ascii = true;
  for (unsigned char c : key)
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  std::string kept;
  if (ascii) {
    kept.reserve(key.size());
    for (char c : key) {
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        kept.push_back(c);
      else if (c >= 'A' && c <= 'Z')
        kept.push_back(static_cast<char>(c - 'A' + 'a'));
    }
    return kept;
  }
  kept.assign(key);
  RE2::GlobalReplace(&kept, non_alnum(), "");
  // Lower case. Among letters outside ASCII only two lower-case into ASCII
  // (DOTTED CAPITAL I and KELVIN SIGN); every other one stays non-ASCII in
  // either case, so it is kept as it is.
  std::string out;
  out.reserve(kept.size());
  for (size_t i = 0; i < kept.size();) {
    auto [r, n] = textfmt::decode_rune(kept, i);
    if (r < 0x80)
      out.push_back(r >= 'A' && r <= 'Z' ? static_cast<char>(r - 'A' + 'a') : static_cast<char>(r));
    else if (r == 0x130)
      out.push_back('i');
    else if (r == 0x212A)
      out.push_back('k');
    else
      out.append(kept, i, n);
    i += n;
  }
  return out;
}

bool IsSecretFieldName(std::string_view key) { return contains(kSecretFieldNames, normalize_name(key)); }

bool IsCredentialHeaderName(std::string_view header) { return contains(kSecretHeaderNames, normalize_name(header)); }

std::string SecretFieldError::Error() const {
  return fmt::format("field {} is reserved for secrets and cannot be stored in public API data", textfmt::quote(Path));
}

namespace {

// Paths are kept as a chain of segments and only written out on failure, so a
// deep tree costs linear time and memory.
struct Segment {
  size_t parent;  // index into the chain; npos for the root
  std::string_view key;
  size_t index;
  bool is_key;
};

struct Pending {
  const json::value* value;
  size_t segment;
};

class Walker {
 public:
  explicit Walker(std::string_view root) : root_(root.empty() ? std::string_view("$") : root) {}

  // Tests one key of an object at chain position parent; queues its value.
  bool visit_key(size_t parent, std::string_view key, const json::value& v) {
    chain_.push_back({parent, key, 0, true});
    if (IsSecretFieldName(key)) {
      failed_ = chain_.size() - 1;
      return false;
    }
    if (v.is_object() || v.is_array()) stack_.push_back({&v, chain_.size() - 1});
    return true;
  }

  errs::Status run() {
    while (!stack_.empty()) {
      Pending cur = stack_.back();
      stack_.pop_back();
      if (cur.value->is_object()) {
        for (const auto& kv : cur.value->get_object())
          if (!visit_key(cur.segment, std::string_view(kv.key().data(), kv.key().size()), kv.value())) return failure();
      } else {
        const auto& arr = cur.value->get_array();
        // Pushed in reverse so that elements are visited in order.
        for (size_t i = arr.size(); i-- > 0;) {
          if (!arr[i].is_object() && !arr[i].is_array()) continue;
          chain_.push_back({cur.segment, {}, i, false});
          stack_.push_back({&arr[i], chain_.size() - 1});
        }
      }
    }
    return {};
  }

  errs::Status failure() const {
    std::vector<const Segment*> parts;
    for (size_t i = failed_; i != npos; i = chain_[i].parent) parts.push_back(&chain_[i]);
    std::string path(root_);
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      if ((*it)->is_key)
        fmt::format_to(std::back_inserter(path), ".{}", (*it)->key);
      else
        fmt::format_to(std::back_inserter(path), "[{}]", (*it)->index);
    }
    return errs::fail(errs::typed(SecretFieldError{std::move(path)}));
  }

  void push_root(const json::value& v) {
    if (v.is_object() || v.is_array()) stack_.push_back({&v, npos});
  }

  static constexpr size_t npos = static_cast<size_t>(-1);

 private:
  std::string_view root_;
  std::vector<Segment> chain_;
  std::vector<Pending> stack_;
  size_t failed_ = npos;
};

}  // namespace

errs::Status RejectSecretFields(std::string_view root, const json::value& value) {
  Walker w(root);
  w.push_root(value);
  return w.run();
}

errs::Status RejectSecretFields(std::string_view root, const json::value* value) {
  if (value == nullptr) return {};
  return RejectSecretFields(root, *value);
}

errs::Status RejectSecretFields(std::string_view root, const json::object& value) {
  Walker w(root);
  for (const auto& kv : value)
    if (!w.visit_key(Walker::npos, std::string_view(kv.key().data(), kv.key().size()), kv.value())) return w.failure();
  return w.run();
}

errs::Status RejectSecretFields(std::string_view root, const std::map<std::string, json::value>& value) {
  Walker w(root);
  for (const auto& [key, v] : value)
    if (!w.visit_key(Walker::npos, key, v)) return w.failure();
  return w.run();
}

}  // namespace halyx::security
