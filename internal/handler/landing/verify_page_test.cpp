#include "internal/handler/landing/verify_page.h"

#include <gtest/gtest.h>

#include <string>

namespace orva::handler::landing {
namespace {

// The page may run nothing inline: every script and style comes from the same origin, which
// the policy alone allows. An inline handler or block would be refused by the browser.
TEST(VerifyPage, PolicyAllowsNoInlineCodeAndPageCarriesNone) {
  const std::string policy(kVerifyPagePolicy);
  EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos);
  EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);
  EXPECT_NE(policy.find("script-src 'self'"), std::string::npos);

  const std::string page(VerifyPageBytes());
  EXPECT_EQ(page.find("<style"), std::string::npos);
  EXPECT_EQ(page.find(" style="), std::string::npos);
  EXPECT_EQ(page.find(" on"), std::string::npos) << "inline event handler";
  EXPECT_NE(page.find("<script src=\"/assets/verify.js\""), std::string::npos);
  EXPECT_NE(page.find("href=\"/assets/verify.css\""), std::string::npos);
  // Only same-origin references.
  EXPECT_EQ(page.find("http"), std::string::npos);
  EXPECT_EQ(std::string(VerifyScriptBytes()).find("eval("), std::string::npos);
}

}  // namespace
}  // namespace orva::handler::landing
