/*
 * Covers both halves of error handling: how wrapping builds messages and keeps identity, and how
 * the result macros carry a value or an error through a calling function. Small helper functions
 * stand in for real callers, because the macros return from the function that contains them.
 */
#include "internal/platform/errors/error.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/platform/errors/result.h"

namespace orva::platform::errors {
namespace {

const Error kNotFound = Error::New("certificate not found");
const Error kOther = Error::New("certificate not found");  // same text, different identity

TEST(ErrorTest, WrapJoinsPrefixAndKeepsIdentityAtAnyDepth) {
  // Each Wrap adds its prefix in front, so the outermost context comes first. The chain is three
  // errors long, and cause() steps back by just one.
  Error wrapped = kNotFound.Wrap("failed to load certificate").Wrap("query failed");
  EXPECT_EQ(wrapped.message(), "query failed: failed to load certificate: certificate not found");
  EXPECT_TRUE(Is(wrapped, kNotFound));
  EXPECT_FALSE(Is(wrapped, kOther)) << "identity must not be decided by text";
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->message(), "failed to load certificate: certificate not found");
}

TEST(ErrorTest, WithCauseKeepsCompleteMessage) {
  Error range = Error::New("value out of range");
  Error e = Error::WithCause("invalid JCS number '1e400': value out of range", range);
  EXPECT_EQ(e.message(), "invalid JCS number '1e400': value out of range");
  EXPECT_TRUE(e.Is(range));
  // Identity is searched from the wrapper towards its cause, not the other way.
  EXPECT_FALSE(range.Is(e));
}

Result<int> Parse(bool good) {
  if (!good) return kNotFound.Wrap("parse");
  return 7;
}

Result<std::string> UseParse(bool good) {
  ORVA_ASSIGN_OR_RETURN(int v, Parse(good));
  return std::to_string(v * 2);
}

Status Check(bool good) {
  // The macro discards the int and passes on only the error, which converts to Status.
  ORVA_RETURN_IF_ERROR(Parse(good));
  return Ok();
}

TEST(ResultTest, MacrosPropagateValuesAndErrors) {
  auto good = UseParse(true);
  ASSERT_TRUE(good.ok());
  // Parse gives 7, and UseParse doubles it.
  EXPECT_EQ(*good, "14");
  auto bad = UseParse(false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "parse: certificate not found");
  EXPECT_TRUE(Is(bad.error(), kNotFound));
  EXPECT_TRUE(Check(true).ok());
  EXPECT_TRUE(Is(Check(false).error(), kNotFound));
}

}  // namespace
}  // namespace orva::platform::errors
