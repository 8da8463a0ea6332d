#include "internal/dataprotection/detectors.h"

#include <arpa/inet.h>

#include <chrono>
#include <memory>
#include <optional>
#include <unordered_set>

#include <boost/url/parse.hpp>
#include <re2/re2.h>

#include "internal/dataprotection/matching.h"
#include "internal/textfmt/textfmt.h"

namespace halyx::dataprotection {

namespace {

using Validator = bool (*)(std::string_view);

struct detector {
  std::string name;
  std::string category;
  std::unique_ptr<re2::RE2> pattern;
  std::vector<std::string> hints;
  int group = 0;
  Validator verify = nullptr;
};

std::unique_ptr<re2::RE2> compilePattern(const std::string& expr, bool longest = false) {
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_longest_match(longest);
  auto re = std::make_unique<re2::RE2>(expr, opts);
  if (!re->ok()) {
    // The table is fixed: a pattern that does not compile is a programming error.
    std::fprintf(stderr, "data protection pattern does not compile: %s: %s\n", expr.c_str(), re->error().c_str());
    std::abort();
  }
  return re;
}

const std::string kValueSeparator = R"((?:[ \t]*(?::|=)[ \t]*|[ \t]+is[ \t]+))";
const std::string kLooseValueSeparator = R"((?:[ \t]*(?::|=)[ \t]*|[ \t]+(?:is[ \t]+)?))";
const std::string kMonthName =
    "(?:Jan(?:uary)?|Feb(?:ruary)?|Mar(?:ch)?|Apr(?:il)?|May|Jun(?:e)?|Jul(?:y)?|Aug(?:ust)?|Sep(?:tember)?|"
    "Oct(?:ober)?|Nov(?:ember)?|Dec(?:ember)?)";
const std::string kIPLabel = R"((?i)\b(?:ip(?:v[46])?(?:[ _-]*address)?)\b(?:[ \t]*(?::|=)[ \t]*|[ \t]+(?:is[ \t]+)?))";

const std::string kFullNameLabel = "(?:full|legal)[ _-]*name";
const std::string kHealthInformationLabel = "(?:health|medical)[ _-]*(?:condition|information)";
const std::string kHealthIdentifierLabel =
    "(?:patient[ _-]*(?:id|identifier|number|no)|medical[ _-]*record[ _-]*(?:number|no|id)|mrn|"
    "insurance[ _-]*member[ _-]*(?:id|identifier|number|no))";
const std::string kSwiftLabel = "(?:swift(?:[ _-]*(?:bic|code))?|bic(?:[ _-]*code)?)";
const std::string kCardExpirationLabel = "(?:(?:(?:credit|debit)[ _-]*)?card[ _-]*)?(?:expiration|expiry|expires)";
const std::string kCardVerificationLabel = "(?:(?:credit|debit)[ _-]*card[ _-]*)?(?:cvv2?|cvc2?|cid)";
const std::string kCardSecurityCodeLabel = "(?:(?:credit|debit)[ _-]*)?card[ _-]*security[ _-]*code";
const std::string kMacAddressLabel = "mac[ _-]*address";
const std::string kGovernmentIdentifierLabel =
    "(?:passport[ _-]*(?:number|no|id)|driver(?:'s|s)?[ _-]*(?:license|licence)(?:[ _-]*(?:number|no|id))?|"
    "national[ _-]*(?:id|identifier|number|no)|tax[ _-]*(?:id|identifier|number|no))";
const std::string kEmployeeIDLabel = "employee[ _-]*(?:id|identifier|number|no)";
const std::string kVehicleIdentificationLabel = "(?:vehicle[ _-]*identification[ _-]*(?:number|no)|vin)";
const std::string kLicensePlateLabel = "(?:license|licence|number)[ _-]*plate";
const std::string kBiometricLabel = "biometric[ _-]*(?:description|information|template|data)";
const std::string kUsernameLabel = "(?:user[ _-]*name|login[ _-]*(?:name|id)|user[ _-]*handle)";
const std::string kAgeLabel = "(?:(?:employee|patient)[ _-]*)?age";
const std::string kPrivateURLLabel =
    "(?:private|internal|confidential)[ _-]*(?:project[ _-]*)?(?:portal|url|website|web[ _-]*address|link)";
const std::string kPrivateProjectLabel = "(?:internal|private|confidential)[ _-]*project[ _-]*(?:code|id|identifier)";

std::string fieldLabels() {
  const std::string labels[] = {kFullNameLabel,
                                kHealthInformationLabel,
                                kHealthIdentifierLabel,
                                kSwiftLabel,
                                kCardExpirationLabel,
                                kCardVerificationLabel,
                                kCardSecurityCodeLabel,
                                kMacAddressLabel,
                                kGovernmentIdentifierLabel,
                                kEmployeeIDLabel,
                                kVehicleIdentificationLabel,
                                kLicensePlateLabel,
                                kBiometricLabel};
  std::string out;
  for (const auto& l : labels) {
    if (!out.empty()) out += "|";
    out += l;
  }
  return out;
}

const std::string kFieldValueEnd = R"((?:[ \t]+(?:)" + fieldLabels() + R"()\b[ \t]*(?::|=)|[\r\n]|$))";
const std::string kAnyFieldValueEnd = R"((?:[ \t]+(?:(?:)" + fieldLabels() + ")|" + kUsernameLabel + "|" +
                                      kAgeLabel + "|" + kPrivateURLLabel + "|" + kPrivateProjectLabel +
                                      R"()\b[ \t]*(?::|=)|[\r\n]|$))";

// The published forms of vendor credentials: each vendor's fixed prefix and
// the shape of what follows it.
const std::string kSecretPrefix =
    R"(\b(?:)"
    R"(sk-(?:proj-|ant-|or-)?[A-Za-z0-9_-]{20,})"           // OpenAI, Anthropic, OpenRouter secret keys
    R"(|gh[pousr]_[A-Za-z0-9]{36,})"                        // GitHub tokens of the classic kinds
    R"(|github_pat_[A-Za-z0-9_]{22,})"                      // GitHub fine-grained tokens
    R"(|(?:AKIA|ASIA)[A-Z0-9]{16})"                         // AWS access key ids
    R"(|xox[abprs]-[A-Za-z0-9-]{10,})"                      // Slack tokens
    R"(|AIza[A-Za-z0-9_-]{35})"                             // Google API keys
    R"(|glpat-[A-Za-z0-9_-]{20,})"                          // GitLab personal access tokens
    R"(|npm_[A-Za-z0-9]{36,})"                              // npm access tokens
    R"(|SG\.[A-Za-z0-9_-]{22,}\.[A-Za-z0-9_-]{22,})"        // SendGrid API keys
    R"()\b)";

// A PEM private-key block; the begin boundary alone when no end follows.
const std::string kPrivateKey =
    R"(-----BEGIN [A-Z ]*PRIVATE KEY-----(?:(?s:.*?)-----END [A-Z ]*PRIVATE KEY-----)?)";

std::string contextual(const std::string& label, const std::string& separator, bool quote, const std::string& value) {
  return R"((?i)\b)" + label + R"(\b)" + separator + (quote ? "\"?" : "") + value;
}

struct Table {
  std::vector<detector> rows;
  std::unique_ptr<re2::RE2> healthFieldPattern;
  std::unique_ptr<re2::RE2> anatomicalLocationPrefix;
  std::unique_ptr<re2::RE2> pseudonymToken;
  std::unique_ptr<re2::RE2> wordCharacter;
};

void add(Table& t, std::string name, std::string_view category, const std::string& pattern,
         std::vector<std::string> hints, int group, Validator verify) {
  t.rows.push_back(detector{std::move(name), std::string(category), compilePattern(pattern), std::move(hints), group,
                            verify});
}

const Table& table() {
  static const Table* t = [] {
    auto* t = new Table();
    using namespace domain;
    // The value detectors.
    add(*t, "payment-card", DataProtectionCategoryPayment, R"(\b(?:\d[ -]?){12,18}\d\b)", {}, 0, luhnValid);
    add(*t, "iban", DataProtectionCategoryPayment, R"(\b[A-Z]{2}\d{2}(?:[ ]?[A-Z0-9]{4}){2,7}(?:[ ]?[A-Z0-9]{1,4})?\b)",
        {}, 0, ibanValid);
    add(*t, "us-ssn", DataProtectionCategoryGovernmentID, R"(\b\d{3}-\d{2}-\d{4}\b)", {}, 0, ssnPlausible);
    add(*t, "secret-prefix", DataProtectionCategoryCredentials, kSecretPrefix, {}, 0, secretShaped);
    add(*t, "jwt", DataProtectionCategoryCredentials,
        R"(\beyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\b)", {}, 0, nullptr);
    add(*t, "private-key", DataProtectionCategoryCredentials, kPrivateKey, {}, 0, nullptr);
    // The contextual detectors.
    add(*t, "username", DataProtectionCategoryUsername,
        contextual(kUsernameLabel, kValueSeparator, true, R"(([\pL\pN_][\pL\pN_.@/-]{0,127}))"), {"user", "login"}, 1,
        nullptr);
    add(*t, "private-project-identifier", DataProtectionCategoryOther,
        contextual(kPrivateProjectLabel, kValueSeparator, true, R"(([A-Z0-9][A-Z0-9._/-]{2,127})\b)"), {"project"}, 1,
        nullptr);
    add(*t, "organization", DataProtectionCategoryOrganization,
        contextual("(?:employer(?:[ _-]*(?:organization|organisation|company|name))?|organization|organisation|"
                   "company[ _-]*name)",
                   kValueSeparator, true, R"(([^\r\n]{1,160}?))" + kAnyFieldValueEnd),
        {"employer", "organization", "organisation", "company"}, 1, nonEmptyValue);
    add(*t, "place", DataProtectionCategoryPlace,
        contextual("(?:(?:private|internal|confidential)[ _-]*)?(?:(?:meeting|office|home)[ _-]*)?(?:location|place)",
                   kValueSeparator, true, R"(([^\r\n]{1,160}?))" + kAnyFieldValueEnd),
        {"location", "place"}, 1, nonEmptyValue);
    add(*t, "age", DataProtectionCategoryAge,
        contextual(kAgeLabel, kValueSeparator, true, R"(([0-9]{1,3}(?:\.[0-9]{1,2})?)\b)"), {"age"}, 1, nullptr);
    add(*t, "private-url", DataProtectionCategoryWeb,
        contextual(kPrivateURLLabel, kValueSeparator, true, R"((https?://[^\s<>"']+))"), {"://"}, 1, webURLValid);
    add(*t, "private-appointment", DataProtectionCategoryTime,
        contextual("(?:private|internal|confidential)[ _-]*(?:review[ _-]*)?(?:appointment|interview|meeting)",
                   kValueSeparator, false,
                   "(" + kMonthName + R"([ \t]+[0-9]{1,2},?[ \t]+[0-9]{4}[ \t]+(?:at[ \t]+)?[0-9]{1,2}:[0-9]{2}[ \t]+[AP]M)\b)"),
        {"appointment", "interview", "meeting"}, 1, appointmentValid);
    add(*t, "aba-routing-number", DataProtectionCategoryPayment, R"(\b(?:[0-9][ -]?){8}[0-9]\b)", {}, 0,
        abaRoutingNumberValid);
    add(*t, "bank-account", DataProtectionCategoryPayment,
        contextual("(?:(?:bank|checking|savings)[ _-]*account(?:[ _-]*(?:number|no))?|account[ _-]*(?:number|no))",
                   kLooseValueSeparator, false, R"(([0-9][0-9 -]{2,18}[0-9])\b)"),
        {"account"}, 1, bankAccountShaped);
    add(*t, "us-ssn-context", DataProtectionCategoryGovernmentID,
        contextual("(?:ssn(?:[ _-]*(?:unformatted|number|no))?|social[ _-]*security(?:[ _-]*(?:number|no))?)",
                   kLooseValueSeparator, false, R"(([0-9]{3}(?: ?[0-9]{2})(?: ?[0-9]{4}))\b)"),
        {"ssn", "social"}, 1, compactSSNValid);
    add(*t, "government-identifier", DataProtectionCategoryGovernmentID,
        contextual(kGovernmentIdentifierLabel, kLooseValueSeparator, false, R"(([A-Z0-9][A-Z0-9./-]{2,63})\b)"),
        {"passport", "driver", "national", "tax"}, 1, nullptr);
    add(*t, "employee-id", DataProtectionCategoryOther,
        contextual(kEmployeeIDLabel, kLooseValueSeparator, false, R"(([A-Z0-9][A-Z0-9._/-]{2,63})\b)"), {"employee"},
        1, nullptr);
    add(*t, "health-identifier", DataProtectionCategoryHealth,
        contextual(kHealthIdentifierLabel, kLooseValueSeparator, false, R"(([A-Z0-9][A-Z0-9._/-]{2,63})\b)"),
        {"patient", "medical", "mrn", "insurance"}, 1, nullptr);
    add(*t, "date-of-birth", DataProtectionCategoryDateOfBirth,
        contextual("(?:date[ _-]*of[ _-]*birth|birth[ _-]*date|dob)", kLooseValueSeparator, false,
                   "(" + kMonthName +
                       R"([ \t]+[0-9]{1,2},?[ \t]+[0-9]{4}|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}|[0-9]{1,2}[/-][0-9]{1,2}[/-][0-9]{2,4})\b)"),
        {"birth", "dob"}, 1, dateOfBirthValid);
    add(*t, "ip-address", DataProtectionCategoryIP, kIPLabel + R"(((?:[0-9]{1,3}\.){3}[0-9]{1,3})\b)", {"ip"}, 1,
        ipAddressValid);
    add(*t, "ip-address", DataProtectionCategoryIP, kIPLabel + R"(([0-9A-Fa-f:]{2,39}))", {"ip"}, 1, ipAddressValid);
    add(*t, "mac-address", DataProtectionCategoryOther,
        contextual(kMacAddressLabel, kLooseValueSeparator, false, R"(((?:[0-9A-F]{2}[:-]){5}[0-9A-F]{2})\b)"), {"mac"},
        1, macAddressValid);
    add(*t, "full-name", DataProtectionCategoryName,
        contextual(kFullNameLabel, kLooseValueSeparator, false, R"(([^\r\n]{1,160}?))" + kFieldValueEnd), {"name"}, 1,
        nonEmptyValue);
    add(*t, "health-information", DataProtectionCategoryHealth,
        contextual(kHealthInformationLabel, kLooseValueSeparator, false, R"(([^\r\n]{1,512}?))" + kFieldValueEnd),
        {"health", "medical"}, 1, nonEmptyValue);
    add(*t, "swift-bic", DataProtectionCategoryPayment,
        contextual(kSwiftLabel, kLooseValueSeparator, false, R"(([A-Z]{4}[A-Z]{2}[A-Z0-9]{2}(?:[A-Z0-9]{3})?)\b)"),
        {"swift", "bic"}, 1, nullptr);
    add(*t, "card-expiration", DataProtectionCategoryPayment,
        contextual(kCardExpirationLabel, kLooseValueSeparator, false, R"(((?:0?[1-9]|1[0-2])[/-][0-9]{2,4})\b)"),
        {"expir"}, 1, cardExpirationValid);
    add(*t, "card-security-code", DataProtectionCategoryPayment,
        contextual(kCardVerificationLabel, kLooseValueSeparator, false, R"(([0-9]{3,4})\b)"), {"cvv", "cvc", "cid"}, 1,
        nullptr);
    add(*t, "card-security-code", DataProtectionCategoryPayment,
        contextual(kCardSecurityCodeLabel, kLooseValueSeparator, false, R"(([0-9]{3,4})\b)"), {"security"}, 1,
        nullptr);
    add(*t, "vehicle-identifier", DataProtectionCategoryVehicle,
        contextual(kVehicleIdentificationLabel, kLooseValueSeparator, false, R"(([A-HJ-NPR-Z0-9]{17})\b)"),
        {"vehicle", "vin"}, 1, nullptr);
    add(*t, "vehicle-identifier", DataProtectionCategoryVehicle,
        contextual(kLicensePlateLabel, kLooseValueSeparator, false, R"(([A-Z0-9][A-Z0-9-]{1,15})\b)"), {"plate"}, 1,
        nullptr);
    add(*t, "biometric-information", DataProtectionCategoryOther,
        contextual(kBiometricLabel, kLooseValueSeparator, false, R"(([^\r\n]{1,512}?))" + kFieldValueEnd),
        {"biometric"}, 1, nonEmptyValue);
    add(*t, "wallet-recovery-phrase", DataProtectionCategoryCredentials,
        contextual("(?:wallet[ _-]*)?(?:recovery[ _-]*phrase|seed[ _-]*phrase|mnemonic)", kLooseValueSeparator, false,
                   R"(([A-Za-z]+(?:[ \t]+[A-Za-z]+){11,23})\b)"),
        {"recovery", "seed", "mnemonic"}, 1, recoveryPhraseShaped);
    add(*t, "credential-url", DataProtectionCategoryCredentials, R"(\b[A-Za-z][A-Za-z0-9+.-]*://[^\s<>"']+)", {"://"},
        0, credentialURLValid);
    add(*t, "security-answer", DataProtectionCategoryCredentials,
        contextual("security[ _-]*(?:question[ _-]*)?answer", kLooseValueSeparator, false,
                   R"(([^\r\n,;]{1,128}?)(?:[ \t]+[A-Za-z][A-Za-z0-9_-]*[ \t]*(?::|=)|[\r\n,;]|\.|$))"),
        {"security"}, 1, nonEmptyValue);
    add(*t, "payment-pin", DataProtectionCategoryPayment,
        contextual("(?:debit[ _-]*card[ _-]*)?(?:pin|personal[ _-]*identification[ _-]*number)", kLooseValueSeparator,
                   false, R"(([0-9]{4,6})\b)"),
        {"pin", "personal"}, 1, nullptr);

    t->healthFieldPattern = compilePattern(R"((?i)\b)" + kHealthInformationLabel + R"(\b)" + kLooseValueSeparator);
    t->anatomicalLocationPrefix =
        compilePattern(R"((?i)\b(?:pain|injury|symptom|anatomical|body|affected)[ \t]+$)");
    std::string names;
    for (auto c : DataProtectionCategories) {
      if (!names.empty()) names += "|";
      names += re2::RE2::QuoteMeta(re2::StringPiece(c.data(), c.size()));
    }
    t->pseudonymToken = compilePattern(R"(\[()" + names + R"()-[0-9a-f]{4}\])");
    t->wordCharacter = compilePattern(R"([\pL\pN_])");
    return t;
  }();
  return *t;
}

// The text with ASCII capitals in lower case (same length); the text itself
// when it holds none.
std::string_view foldASCII(std::string_view text, std::string& buf) {
  size_t i = 0;
  while (i < text.size() && !(text[i] >= 'A' && text[i] <= 'Z')) ++i;
  if (i == text.size()) return text;
  buf.assign(text);
  for (size_t k = i; k < buf.size(); ++k)
    if (buf[k] >= 'A' && buf[k] <= 'Z') buf[k] = static_cast<char>(buf[k] - 'A' + 'a');
  return buf;
}

bool containsAnyFolded(std::string_view folded, const std::vector<std::string>& hints) {
  if (hints.empty()) return true;
  for (const auto& h : hints)
    if (!h.empty() && folded.find(h) != std::string_view::npos) return true;
  return false;
}

// A body location inside a health statement ("chronic pain location: lower
// back") is not a place.
bool anatomicalLocation(const Table& t, std::string_view text, size_t matchStart) {
  size_t from = matchStart > 2048 ? matchStart - 2048 : 0;
  std::string_view prefix = text.substr(from, matchStart - from);
  size_t lf = prefix.rfind('\n');
  if (lf != std::string_view::npos) prefix.remove_prefix(lf + 1);
  re2::StringPiece p(prefix.data(), prefix.size());
  return re2::RE2::PartialMatch(p, *t.anatomicalLocationPrefix) && re2::RE2::PartialMatch(p, *t.healthFieldPattern);
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

int toInt(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int month, int year) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && leapYear(year)) return 29;
  return days[month - 1];
}

const char* const kMonths[] = {"january", "february", "march",     "april",   "may",      "june",
                               "july",    "august",   "september", "october", "november", "december"};

// 1..12 for a full month name (full) or its three-letter form, any case; 0 otherwise.
int monthNumber(std::string_view word, bool full) {
  std::string w = textfmt::ascii_lower(word);
  for (int i = 0; i < 12; ++i) {
    std::string_view name = kMonths[i];
    if (full ? w == name : w == name.substr(0, 3)) return i + 1;
  }
  return 0;
}

// One or two digits.
std::optional<int> shortNumber(std::string_view s) {
  if (s.empty() || s.size() > 2 || !allDigits(s)) return std::nullopt;
  return toInt(s);
}

bool validDate(int year, int month, int day) { return month >= 1 && month <= 12 && day >= 1 && day <= daysIn(month, year); }

// Words of a value split at runs of spaces; a tab anywhere fails.
std::optional<std::vector<std::string_view>> spaceWords(std::string_view v) {
  if (v.find('\t') != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < v.size()) {
    if (v[i] == ' ') {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < v.size() && v[i] != ' ') ++i;
    out.push_back(v.substr(start, i - start));
  }
  if (!v.empty() && (v.front() == ' ' || v.back() == ' ')) return std::nullopt;
  return out;
}

// "<month> <day>[,] <year>" at words[0..2] with the month spelled out (full)
// or abbreviated; the comma follows the day when withComma.
bool monthDayYear(const std::vector<std::string_view>& words, bool full, bool withComma, int& year, int& month,
                  int& day) {
  if (words.size() < 3) return false;
  month = monthNumber(words[0], full);
  if (month == 0) return false;
  std::string_view d = words[1];
  if (withComma) {
    if (d.empty() || d.back() != ',') return false;
    d.remove_suffix(1);
  }
  auto dn = shortNumber(d);
  if (!dn || words[2].size() != 4 || !allDigits(words[2])) return false;
  day = *dn;
  year = toInt(words[2]);
  return validDate(year, month, day);
}

bool clockTime(std::string_view time, std::string_view meridiem) {
  size_t colon = time.find(':');
  if (colon == std::string_view::npos) return false;
  auto hour = shortNumber(time.substr(0, colon));
  std::string_view minutes = time.substr(colon + 1);
  if (!hour || *hour > 12 || minutes.size() != 2 || !allDigits(minutes) || toInt(minutes) > 59) return false;
  return meridiem == "AM" || meridiem == "PM";
}

bool notInFuture(int year, int month, int day) {
  using namespace std::chrono;
  auto date = sys_days(std::chrono::year(year) / std::chrono::month(static_cast<unsigned>(month)) /
                       std::chrono::day(static_cast<unsigned>(day)));
  return date <= system_clock::now();
}

// "<month> <sep> <day> <sep> <year>" in numbers; year of 4 digits, or of 2
// digits when twoDigitYear (00-68 is 20xx, 69-99 is 19xx).
bool numericDate(std::string_view v, char sep, bool yearFirst, bool twoDigitYear, int& year, int& month, int& day) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= v.size(); ++i) {
    if (i == v.size() || v[i] == sep) {
      parts.push_back(v.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.size() != 3) return false;
  std::string_view y = yearFirst ? parts[0] : parts[2];
  auto m = shortNumber(yearFirst ? parts[1] : parts[0]);
  auto d = shortNumber(yearFirst ? parts[2] : parts[1]);
  if (!m || !d || !allDigits(y)) return false;
  if (twoDigitYear) {
    if (y.size() != 2) return false;
    int yy = toInt(y);
    year = yy <= 68 ? 2000 + yy : 1900 + yy;
  } else {
    if (y.size() != 4) return false;
    year = toInt(y);
  }
  month = *m;
  day = *d;
  return validDate(year, month, day);
}

}  // namespace

int categoryIndex(std::string_view category) {
  for (size_t i = 0; i < domain::DataProtectionCategories.size(); ++i)
    if (domain::DataProtectionCategories[i] == category) return static_cast<int>(i);
  return -1;
}

std::string placeholderText(std::string_view category) {
  std::string out = "[redacted: ";
  for (char c : category) out += c == '-' ? ' ' : c;
  out += "]";
  return out;
}

const re2::RE2& pseudonymTokenPattern() { return *table().pseudonymToken; }

std::vector<detectedSpan> detect(std::string_view text) {
  std::vector<detectedSpan> out;
  if (text.empty()) return out;
  const Table& t = table();
  std::string buf;
  std::string_view folded = foldASCII(text, buf);
  for (const auto& d : t.rows) {
    if (!containsAnyFolded(folded, d.hints)) continue;
    forEachMatch(*d.pattern, text, d.group, [&](const MatchGroups& m) {
      const auto& g = m.groups[static_cast<size_t>(d.group)];
      if (!g.present() || g.end == g.start) return true;
      if (d.group == 1 && d.name == "place" && folded.substr(m.groups[0].start).starts_with("location") &&
          anatomicalLocation(t, text, m.groups[0].start)) {
        return true;
      }
      std::string_view value = text.substr(g.start, g.end - g.start);
      if (d.verify != nullptr && !d.verify(value)) return true;
      out.push_back(detectedSpan{
          Span{d.category, static_cast<int64_t>(g.start), static_cast<int64_t>(g.end), 1.0f}, d.name});
      return true;
    });
  }
  return out;
}

std::vector<detectedSpan> detectField(std::string_view text, std::string_view label) {
  if (label.empty() || label.size() > 128 || label.find_first_of("\r\n:=") != std::string_view::npos) {
    return detect(text);
  }
  std::string joined;
  joined.reserve(label.size() + 2 + text.size());
  joined.append(label).append(": ").append(text);
  int64_t prefix = static_cast<int64_t>(label.size() + 2);
  std::vector<detectedSpan> out;
  for (auto& f : detect(joined)) {
    if (f.span.Start < prefix) continue;
    f.span.Start -= prefix;
    f.span.End -= prefix;
    out.push_back(std::move(f));
  }
  return out;
}

errs::Result<std::vector<detectedSpan>> organizationReferences(std::string_view text,
                                                               std::vector<detectedSpan> fields) {
  std::vector<std::string> values;
  std::unordered_set<std::string> seen;
  for (const auto& f : fields) {
    if (f.detector != "organization") continue;
    std::string value(textfmt::trim_space(
        text.substr(static_cast<size_t>(f.span.Start), static_cast<size_t>(f.span.End - f.span.Start))));
    if (seen.contains(value)) continue;
    if (values.size() >= 1024) return errs::fail(ErrRequestTooLarge);
    seen.insert(value);
    values.push_back(std::move(value));
  }
  if (values.empty()) return fields;
  std::string expr = "(";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) expr += "|";
    expr += re2::RE2::QuoteMeta(values[i]);
  }
  expr += R"()(?:$|[^\pL\pN_]))";
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_longest_match(true);
  re2::RE2 re(expr, opts);
  if (!re.ok()) return errs::fail(ErrRequestTooLarge);
  const re2::RE2& word = *table().wordCharacter;
  forEachMatch(re, text, 1, [&](const MatchGroups& m) {
    const auto& g = m.groups[1];
    if (!g.present()) return true;
    if (g.start > 0) {
      // The character just before the name.
      size_t k = g.start - 1;
      while (k > 0 && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80 && g.start - k < 4) --k;
      std::string_view prev = text.substr(k, g.start - k);
      if (re2::RE2::FullMatch(re2::StringPiece(prev.data(), prev.size()), word)) return true;
    }
    fields.push_back(detectedSpan{Span{std::string(domain::DataProtectionCategoryOrganization),
                                       static_cast<int64_t>(g.start), static_cast<int64_t>(g.end), 1.0f},
                                  "organization-reference"});
    return true;
  });
  return fields;
}

// ---- validators

std::string digitsOnly(std::string_view v) {
  std::string out;
  for (char c : v)
    if (c >= '0' && c <= '9') out += c;
  return out;
}

bool luhnValid(std::string_view v) {
  std::string d = digitsOnly(v);
  if (d.size() < 13 || d.size() > 19) return false;
  int sum = 0;
  bool doubleIt = false;
  for (size_t i = d.size(); i-- > 0;) {
    int x = d[i] - '0';
    if (doubleIt) {
      x *= 2;
      if (x > 9) x -= 9;
    }
    sum += x;
    doubleIt = !doubleIt;
  }
  return sum % 10 == 0;
}

bool ibanValid(std::string_view v) {
  std::string s;
  for (char c : v)
    if (c != ' ') s += c;
  if (s.size() < 15 || s.size() > 34) return false;
  std::string moved = s.substr(4) + s.substr(0, 4);
  int64_t rem = 0;
  for (char c : moved) {
    if (c >= '0' && c <= '9') {
      rem = (rem * 10 + (c - '0')) % 97;
    } else if (c >= 'A' && c <= 'Z') {
      rem = (rem * 100 + (c - 'A' + 10)) % 97;
    } else {
      return false;
    }
  }
  return rem == 1;
}

bool ssnPlausible(std::string_view v) {
  std::string d = digitsOnly(v);
  if (d.size() != 9) return false;
  std::string_view area = std::string_view(d).substr(0, 3);
  if (area == "000" || area == "666" || area[0] == '9') return false;
  if (d.substr(3, 2) == "00") return false;
  return d.substr(5) != "0000";
}

bool compactSSNValid(std::string_view v) { return ssnPlausible(v); }

bool secretShaped(std::string_view v) {
  constexpr size_t minGeneratedSegmentLength = 12;
  size_t start = 0;
  for (size_t i = 0; i <= v.size(); ++i) {
    if (i == v.size() || v[i] == '-' || v[i] == '.' || v[i] == '_') {
      std::string_view piece = v.substr(start, i - start);
      if (piece.size() >= minGeneratedSegmentLength && piece.find_first_of("0123456789") != std::string_view::npos)
        return true;
      start = i + 1;
    }
  }
  return false;
}

bool nonEmptyValue(std::string_view v) {
  std::string_view t = textfmt::trim_space(v);
  if (t.empty()) return false;
  for (auto c : domain::DataProtectionCategories)
    if (t == placeholderText(c)) return false;
  re2::StringPiece whole(t.data(), t.size()), m;
  if (pseudonymTokenPattern().Match(whole, 0, t.size(), re2::RE2::UNANCHORED, &m, 1) && m.data() == t.data() &&
      m.size() == t.size())
    return false;
  return true;
}

bool webURLValid(std::string_view v) {
  auto u = boost::urls::parse_uri(v);
  if (!u) return false;
  std::string scheme = textfmt::ascii_lower(u->scheme());
  if (scheme != "http" && scheme != "https") return false;
  return !u->encoded_host().empty();
}

bool credentialURLValid(std::string_view v) {
  auto u = boost::urls::parse_uri(v);
  if (!u || u->scheme().empty() || u->encoded_host().empty() || !u->has_userinfo()) return false;
  return u->has_password() || !u->encoded_user().empty();
}

bool appointmentValid(std::string_view v) {
  auto words = spaceWords(v);
  if (!words) return false;
  const auto& w = *words;
  int year = 0, month = 0, day = 0;
  struct Form {
    bool full, comma, at;
  };
  for (Form f : {Form{true, true, true}, Form{true, false, true}, Form{false, true, true}, Form{false, false, true},
                 Form{true, true, false}}) {
    size_t want = f.at ? 6 : 5;
    if (w.size() != want) continue;
    if (!monthDayYear(w, f.full, f.comma, year, month, day)) continue;
    size_t i = 3;
    if (f.at) {
      if (w[3] != "at") continue;
      i = 4;
    }
    if (clockTime(w[i], w[i + 1])) return true;
  }
  return false;
}

bool dateOfBirthValid(std::string_view v) {
  std::string_view t = textfmt::trim_space(v);
  int year = 0, month = 0, day = 0;
  bool ok = false;
  if (auto words = spaceWords(t); words && words->size() == 3) {
    for (auto [full, comma] : {std::pair{true, true}, std::pair{true, false}, std::pair{false, true},
                               std::pair{false, false}}) {
      if (monthDayYear(*words, full, comma, year, month, day)) {
        ok = true;
        break;
      }
    }
  }
  if (!ok) ok = numericDate(t, '-', true, false, year, month, day);
  if (!ok) ok = numericDate(t, '/', false, false, year, month, day);
  if (!ok) ok = numericDate(t, '/', false, true, year, month, day);
  if (!ok) ok = numericDate(t, '-', false, false, year, month, day);
  if (!ok) ok = numericDate(t, '-', false, true, year, month, day);
  return ok && year >= 1900 && notInFuture(year, month, day);
}

bool abaPrefixValid(int p) { return (p >= 0 && p <= 12) || (p >= 21 && p <= 32) || (p >= 61 && p <= 72) || p == 80; }

bool abaRoutingNumberValid(std::string_view v) {
  std::string d = digitsOnly(v);
  if (d.size() != 9) return false;
  if (!abaPrefixValid((d[0] - '0') * 10 + (d[1] - '0'))) return false;
  static const int weights[] = {3, 7, 1};
  int sum = 0;
  for (size_t i = 0; i < 9; ++i) sum += (d[i] - '0') * weights[i % 3];
  return sum % 10 == 0;
}

bool bankAccountShaped(std::string_view v) {
  size_t n = digitsOnly(v).size();
  return n >= 4 && n <= 17;
}

bool ipAddressValid(std::string_view v) {
  // Dotted decimal: four fields 0 to 255 without leading zeros.
  if (v.find(':') == std::string_view::npos) {
    int fieldsSeen = 0;
    size_t start = 0;
    for (size_t i = 0; i <= v.size(); ++i) {
      if (i == v.size() || v[i] == '.') {
        std::string_view f = v.substr(start, i - start);
        if (f.empty() || f.size() > 3 || !allDigits(f) || (f.size() > 1 && f[0] == '0') || toInt(f) > 255)
          return false;
        ++fieldsSeen;
        start = i + 1;
      }
    }
    return fieldsSeen == 4;
  }
  if (v.size() > 45) return false;
  std::string s(v);
  unsigned char buf[16];
  return inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool macAddressValid(std::string_view v) {
  if (v.size() != 17) return false;
  char sep = v[2];
  if (sep != ':' && sep != '-') return false;
  for (size_t i = 0; i < 17; ++i) {
    if (i % 3 == 2) {
      if (v[i] != sep) return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(v[i]))) {
      return false;
    }
  }
  return true;
}

bool cardExpirationValid(std::string_view v) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < v.size()) {
    if (v[i] == '/' || v[i] == '-') {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < v.size() && v[i] != '/' && v[i] != '-') ++i;
    parts.push_back(v.substr(start, i - start));
  }
  if (parts.size() != 2) return false;
  if (parts[1].size() != 2 && parts[1].size() != 4) return false;
  std::string_view m = parts[0];
  if (!m.empty() && m[0] == '+') m.remove_prefix(1);
  if (!allDigits(m) || m.size() > 9) return false;
  int month = toInt(m);
  return month >= 1 && month <= 12;
}

bool recoveryPhraseShaped(std::string_view v) {
  size_t n = textfmt::fields(v).size();
  return n == 12 || n == 15 || n == 18 || n == 21 || n == 24;
}

}  // namespace halyx::dataprotection
