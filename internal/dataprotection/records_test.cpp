#include "internal/dataprotection/records.h"

#include <gtest/gtest.h>

namespace halyx::dataprotection {
namespace {

TEST(NormalizeCategory, MapsLabelsByWholeWords) {
  struct Case {
    std::string label;
    std::string want;
  };
  const Case cases[] = {
      {" Private_Email ", "email"},
      {"ACCOUNT_NUMBER", "payment"},
      {"ip-address", "ip"},
      {"email-address", "email"},  // email comes before address
      {"date-of-birth", "date-of-birth"},
      {"user-name", "name"},       // "user" is no username word; "name" is
      {"private-date", "time"},
      {"employee-id", "other"},
      {"--", "other"},
      {"emails", "other"},         // whole words only
      {"e-mail", "other"},
      {"first name", ""},
      {"", ""},
      {std::string(65, 'a'), ""},
      {std::string(64, 'a'), "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeCategory(c.label), c.want) << "label " << c.label;
}

TEST(Errors, JoinedProcessorErrorsAnswerAsEachPart) {
  errs::Error cause = errs::New("model exploded");
  errs::Error joined = errs::join(ErrProcessingFailed, cause);
  EXPECT_TRUE(errs::is(joined, ErrProcessingFailed));
  EXPECT_TRUE(errs::is(joined, cause));
  EXPECT_EQ(joined.message(), "data protection processing failed\nmodel exploded");
  EXPECT_TRUE(errs::is(errs::wrap(ErrRequestTooLarge, "protect"), ErrRequestTooLarge));
}

}  // namespace
}  // namespace halyx::dataprotection
