#include "internal/handler/landing/landing_handlers.h"

#include <span>
#include <string_view>

#include "internal/handler/landing/brand_images.h"

namespace orva::handler::landing {
namespace {

void WriteFixed(platform::http::Response& response, std::span<const HeaderField> headers,
                std::string_view body) {
  for (const HeaderField& header : headers) response.SetHeader(header.name, header.value);
  response.set_status(200);
  response.Write(body);
}

}  // namespace

void WriteLandingPage(Program program, platform::http::Response& response) {
  WriteFixed(response, LandingPageHeaders(), LandingPage(program));
}

platform::http::Handler LandingPageHandler(Program program) {
  return [program](platform::http::Request&, platform::http::Response& response) {
    WriteLandingPage(program, response);
  };
}

void serveFaviconBytes(platform::http::Response& response) {
  WriteFixed(response, ImageHeaders(), faviconBytes());
}

void serveLogoBytes(platform::http::Response& response) {
  WriteFixed(response, ImageHeaders(), logoBytes());
}

}  // namespace orva::handler::landing
