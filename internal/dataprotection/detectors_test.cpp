#include "internal/dataprotection/detectors.h"

#include <gtest/gtest.h>

namespace halyx::dataprotection {
namespace {

struct Found {
  std::string detector;
  std::string value;
  friend bool operator==(const Found&, const Found&) = default;
};

std::vector<Found> found(std::string_view text, const std::vector<detectedSpan>& spans) {
  std::vector<Found> out;
  for (const auto& s : spans)
    out.push_back({s.detector, std::string(text.substr(static_cast<size_t>(s.span.Start),
                                                       static_cast<size_t>(s.span.End - s.span.Start)))});
  return out;
}

std::vector<Found> run(std::string_view text) { return found(text, detect(text)); }

void PrintTo(const Found& f, std::ostream* os) { *os << f.detector << "=" << f.value; }

TEST(Detect, TableOfEdgeCases) {
  struct Case {
    std::string text;
    std::vector<Found> want;
  };
  const Case cases[] = {
      {"", {}},
      {"card 4111 1111 1111 1111 ok", {{"payment-card", "4111 1111 1111 1111"}}},
      {"card 4111 1111 1111 1112 ok", {}},  // fails the Luhn check
      {"iban GB82 WEST 1234 5698 7654 32", {{"iban", "GB82 WEST 1234 5698 7654 32"}}},
      {"iban gb82 west 1234 5698 7654 32", {}},
      // The same nine digits also pass the routing-number check.
      {"ssn 078-05-1120", {{"us-ssn", "078-05-1120"}, {"aba-routing-number", "078-05-1120"}}},
      {"000-12-3456; 666-12-3456; 912-34-5678", {}},
      {"SSN 123 45 6789", {{"us-ssn-context", "123 45 6789"}}},
      {"Full name: Jane Doe Passport number: X1234567",
       {{"government-identifier", "X1234567"}, {"full-name", "Jane Doe"}}},
      {"Meeting location: Room 4", {{"place", "Room 4"}}},
      {"Health condition: chronic pain location: lower back",
       {{"health-information", "chronic pain location: lower back"}}},
      {"date of birth: 2/30/1990", {}},
      {"DOB: 1/2/65", {}},  // 2 January 2065 lies ahead
      {"DOB: March 4, 1985", {{"date-of-birth", "March 4, 1985"}}},
      {"IP address: 010.0.0.1", {}},
      {"ip: fe80::1", {{"ip-address", "fe80::1"}}},
      {"IP address: 10.0.0.1", {{"ip-address", "10.0.0.1"}}},
      {"MAC address: 00:1A-2B:3C:4D:5E", {}},
      {"MAC address: 00:1A:2B:3C:4D:5E", {{"mac-address", "00:1A:2B:3C:4D:5E"}}},
      {"see https://alice:s3cret@example.com/x", {{"credential-url", "https://alice:s3cret@example.com/x"}}},
      {"see https://example.com/x", {}},
      {"recovery phrase: a b c d e f g h i j k l m", {}},
      {"recovery phrase: a b c d e f g h i j k l", {{"wallet-recovery-phrase", "a b c d e f g h i j k l"}}},
      {"Full name: [redacted: name]", {}},
      {"Full name: [name-1a2b]", {}},
      {"Full name: [name-1a2b] Smith", {{"full-name", "[name-1a2b] Smith"}}},
      {"key sk-proj-abcdefghij1234567890XYZ", {{"secret-prefix", "sk-proj-abcdefghij1234567890XYZ"}}},
      {"private appointment: June 3, 2024 at 4:05 PM", {{"private-appointment", "June 3, 2024 at 4:05 PM"}}},
      {"private appointment: June 31, 2024 at 4:05 PM", {}},
      {"-----BEGIN RSA PRIVATE KEY-----\nMIIB\n-----END RSA PRIVATE KEY----- after",
       {{"private-key", "-----BEGIN RSA PRIVATE KEY-----\nMIIB\n-----END RSA PRIVATE KEY-----"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.text), c.want) << "text: " << c.text;
}

TEST(DetectField, FieldNameActsAsLabel) {
  EXPECT_EQ(found("123456789", detectField("123456789", "ssn")), (std::vector<Found>{{"us-ssn-context", "123456789"}}));
  // A label the prefix cannot carry: the value alone is searched.
  EXPECT_TRUE(detectField("123456789", "ss:n").empty());
  EXPECT_EQ(found("Jane Doe", detectField("Jane Doe", "Full Name")), (std::vector<Found>{{"full-name", "Jane Doe"}}));
}

TEST(OrganizationReferences, FindsFurtherMentionsAtWordEdges) {
  std::string text = "Employer: Acme Corp\nAcme Corp sent the invoice. Acme Corporation and MyAcme Corp did not.";
  auto refs = organizationReferences(text, detect(text));
  ASSERT_TRUE(refs);
  auto got = found(text, *refs);
  std::vector<Found> want = {{"organization", "Acme Corp"},
                             {"organization-reference", "Acme Corp"},
                             {"organization-reference", "Acme Corp"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ((*refs)[2].span.Start, static_cast<int64_t>(text.find("Acme Corp sent")));
}

TEST(OrganizationReferences, MoreThan1024NamesIsTooLarge) {
  std::vector<detectedSpan> fields;
  std::string text;
  for (int i = 0; i < 1025; ++i) {
    std::string name = "Org" + std::to_string(i);
    fields.push_back({Span{"organization", static_cast<int64_t>(text.size()),
                           static_cast<int64_t>(text.size() + name.size()), 1.0f},
                      "organization"});
    text += name + "\n";
  }
  auto r = organizationReferences(text, fields);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::is(r.error(), ErrRequestTooLarge));
  fields.pop_back();
  EXPECT_TRUE(organizationReferences(text, fields));
}

TEST(Validators, CheckDigitsAndShapes) {
  EXPECT_TRUE(abaRoutingNumberValid("011000015"));
  EXPECT_FALSE(abaRoutingNumberValid("011000016"));
  EXPECT_FALSE(abaRoutingNumberValid("191000015"));  // prefix 19 is not assigned
  EXPECT_TRUE(cardExpirationValid("12/2030"));
  EXPECT_FALSE(cardExpirationValid("13/30"));
  EXPECT_FALSE(cardExpirationValid("12/203"));
  EXPECT_TRUE(ibanValid("GB82WEST12345698765432"));
  EXPECT_FALSE(ibanValid("GB82WEST12345698765433"));
  EXPECT_TRUE(secretShaped("ghp_abcdefghij1234567890"));
  EXPECT_FALSE(secretShaped("sk-abcdefghijklmnopqrstuvwxyz"));  // no digit in a long piece
  EXPECT_TRUE(dateOfBirthValid("2000-02-29"));
  EXPECT_FALSE(dateOfBirthValid("1899-12-31"));
  EXPECT_TRUE(dateOfBirthValid("1/2/69"));  // 1969
  EXPECT_FALSE(appointmentValid("June 3, 2024 AT 4:05 PM"));
  EXPECT_FALSE(appointmentValid("June 3, 2024 at 4:05 pm"));
  EXPECT_TRUE(appointmentValid("Jun 3 2024 at 12:59 AM"));
}

}  // namespace
}  // namespace halyx::dataprotection
