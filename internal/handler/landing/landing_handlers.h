// HTTP handlers for the landing page and the brand images, shared by the registry and the
// usage service.
//
// These only hand the fixed bytes of landing_page.h and brand_images.h to a Response with their
// headers (as a shared body, copied once per process, not per answer); they read nothing from
// the request and share only immutable bytes, so they may be called from any number of request
// threads at once. The programs' own handler methods
// (`HandleLandingPage`, `HandleFavicon`, ... of the registry server and of the usage handler)
// call these.
#pragma once

#include "internal/handler/landing/landing_page.h"
#include "internal/handler/landing/verify_page.h"
#include "internal/platform/http/handler.h"
#include "internal/platform/http/response.h"

namespace orva::handler::landing {

// Sets the page headers and status 200 and the page of `program` as the body.
void WriteLandingPage(Program program, platform::http::Response& response);

// A handler that answers every request with the page of `program`.
[[nodiscard]] platform::http::Handler LandingPageHandler(Program program);

// Set "Content-Type: image/png", the one-day cache and status 200, then write the icon or the
// logo unchanged. No security headers: the images carry no active content.
void ServeFaviconBytes(platform::http::Response& response);
void ServeLogoBytes(platform::http::Response& response);

// The registry's file check page (verify_page.h) and its script and style sheet, each with its
// headers and status 200.
void WriteVerifyPage(platform::http::Response& response);
void ServeVerifyScript(platform::http::Response& response);
void ServeVerifyStyle(platform::http::Response& response);

}  // namespace orva::handler::landing
