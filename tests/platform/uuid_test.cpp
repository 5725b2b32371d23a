/*
 * Checks the form of randomUUID's text, with version digit 4 and a variant digit of 8, 9, A or B,
 * and that two calls differ.
 */
#include "platform/uuid.h"

#include <gtest/gtest.h>

#include <regex>

namespace corvane::platform {
namespace {

TEST(Uuid, UppercaseRandomVersionFourText) {
  const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  std::string first = randomUUID();
  std::string second = randomUUID();
  EXPECT_TRUE(std::regex_match(first, form)) << first;
  EXPECT_TRUE(std::regex_match(second, form)) << second;
  EXPECT_NE(first, second);
}

}  // namespace
}  // namespace corvane::platform
