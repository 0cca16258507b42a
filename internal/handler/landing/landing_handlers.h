// HTTP handlers for the landing page and the brand images, shared by the registry and the
// usage service.
//
// These only copy the fixed bytes of landing_page.h and brand_images.h into a Response with
// their headers; they read nothing from the request and hold no state, so they may be called
// from any number of request threads at once. The programs' own handler methods
// (`handleLandingPage`, `handleFavicon`, ... of the registry server and of the usage handler)
// call these.
#pragma once

#include "internal/handler/landing/landing_page.h"
#include "internal/platform/http/handler.h"
#include "internal/platform/http/response.h"

namespace orva::handler::landing {

// Sets the page headers and status 200 and writes the page of `program` in one write.
void WriteLandingPage(Program program, platform::http::Response& response);

// A handler that answers every request with the page of `program`.
[[nodiscard]] platform::http::Handler LandingPageHandler(Program program);

// Set "Content-Type: image/png", the one-day cache and status 200, then write the icon or the
// logo unchanged. No security headers: the images carry no active content.
void serveFaviconBytes(platform::http::Response& response);
void serveLogoBytes(platform::http::Response& response);

}  // namespace orva::handler::landing
