#include "internal/dataprotection/records.h"

#include <array>
#include <initializer_list>

#include "internal/textfmt/textfmt.h"

namespace halyx::dataprotection {

namespace {

struct WordGroup {
  std::initializer_list<std::string_view> words;
  std::string_view category;
};

// Tried in order; the first group holding any word of the label decides.
const std::array<WordGroup, 17> kWordGroups = {{
    {{"email"}, "email"},
    {{"phone", "telephone", "telephonenum", "mobile", "fax"}, "phone"},
    {{"ip", "ipv4", "ipv6", "ipaddress", "mac"}, "ip"},
    {{"url", "uri", "website", "domain", "link", "web"}, "web"},
    {{"password", "passphrase", "secret", "credential", "apikey", "token", "key"}, "credentials"},
    {{"username", "userid", "handle", "nickname"}, "username"},
    {{"card", "creditcard", "cvv", "iban", "swift", "bank", "bic", "payment", "account"}, "payment"},
    {{"vehicle", "plate", "licenseplate", "vin"}, "vehicle"},
    {{"ssn", "passport", "license", "licence", "nationalid", "tax", "idcard", "government"}, "government-id"},
    {{"birth", "dob", "birthday", "birthdate"}, "date-of-birth"},
    {{"address", "street", "building", "postcode", "postal", "zip", "city", "county", "state", "country"}, "address"},
    {{"location", "coordinate", "geo", "gps", "latitude", "longitude", "place"}, "place"},
    {{"organization", "organisation", "company", "employer", "org"}, "organization"},
    {{"health", "medical", "diagnosis", "blood"}, "health"},
    {{"age"}, "age"},
    {{"name", "person", "people", "firstname", "givenname", "surname", "lastname", "middlename"}, "name"},
    {{"date", "time"}, "time"},
}};

}  // namespace

std::string normalizeCategory(std::string_view category) {
  std::string label = textfmt::ascii_lower(textfmt::trim_space(category));
  for (char& ch : label)
    if (ch == '_') ch = '-';
  if (label.empty() || label.size() > 64) return "";
  for (char ch : label) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-';
    if (!ok) return "";
  }
  std::vector<std::string_view> words;
  std::string_view rest = label;
  while (!rest.empty()) {
    size_t dash = rest.find('-');
    std::string_view word = rest.substr(0, dash);
    if (!word.empty()) words.push_back(word);
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  for (const auto& group : kWordGroups)
    for (auto w : words)
      for (auto g : group.words)
        if (w == g) return std::string(group.category);
  return "other";
}

}  // namespace halyx::dataprotection
