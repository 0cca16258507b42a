/*
 * Answers requests for the landing pages, brand images and file check page from fixed bytes held
 * in memory. Each function keeps its body in a function-local static, filled on the first call;
 * C++ makes that initialization thread-safe. Later calls pass the same shared string to
 * WriteFixed, which adds the headers and status 200.
 */
#include "internal/handler/landing/landing_handlers.h"

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/handler/landing/brand_images.h"

namespace orva::handler::landing {
namespace {

using SharedBytes = std::shared_ptr<const std::string>;

// The fixed bytes, copied once into a string every answer shares.
SharedBytes Share(std::string_view bytes) { return std::make_shared<const std::string>(bytes); }

void WriteFixed(platform::http::Response& response, std::span<const HeaderField> headers,
                const SharedBytes& body) {
  for (const HeaderField& header : headers) response.SetHeader(header.name, header.value);
  response.set_status(200);
  response.SetSharedBody(body);
}

}  // namespace

void WriteLandingPage(Program program, platform::http::Response& response) {
  // The first call copies both pages, whichever program asks, because both statics are initialized
  // before the choice is made. Any value other than kRegistry selects the usage page.
  static const SharedBytes registry = Share(LandingPage(Program::kRegistry));
  static const SharedBytes usage = Share(LandingPage(Program::kUsage));
  WriteFixed(response, LandingPageHeaders(), program == Program::kRegistry ? registry : usage);
}

platform::http::Handler LandingPageHandler(Program program) {
  // Capturing program by value lets the returned handler outlive this call.
  return [program](platform::http::Request&, platform::http::Response& response) {
    WriteLandingPage(program, response);
  };
}

void ServeFaviconBytes(platform::http::Response& response) {
  static const SharedBytes bytes = Share(FaviconBytes());
  WriteFixed(response, ImageHeaders(), bytes);
}

void ServeLogoBytes(platform::http::Response& response) {
  static const SharedBytes bytes = Share(LogoBytes());
  WriteFixed(response, ImageHeaders(), bytes);
}

void WriteVerifyPage(platform::http::Response& response) {
  // Page, script and style sheet each have their own static, so each is copied only when first
  // requested.
  static const SharedBytes bytes = Share(VerifyPageBytes());
  WriteFixed(response, VerifyPageHeaders(), bytes);
}

void ServeVerifyScript(platform::http::Response& response) {
  static const SharedBytes bytes = Share(VerifyScriptBytes());
  WriteFixed(response, VerifyScriptHeaders(), bytes);
}

void ServeVerifyStyle(platform::http::Response& response) {
  static const SharedBytes bytes = Share(VerifyStyleBytes());
  WriteFixed(response, VerifyStyleHeaders(), bytes);
}

}  // namespace orva::handler::landing
