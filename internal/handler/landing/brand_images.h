// Brand images: the ORVA icon and logo that the registry and the usage service both serve.
//
// The PNG files under assets/ are compiled into the program (see embed_file.cmake), so serving
// them never touches the disk. The icon answers "/favicon.ico" and "/assets/ov-icon.png", the
// logo "/assets/ov-transparent.png". tools/brand/generate_brand.py draws both files.
//
// Everything here is immutable static data; safe to use from any thread.
#pragma once

#include <span>
#include <string_view>

#include "internal/handler/landing/header_field.h"

namespace orva::handler::landing {

// The icon: PNG, 330 x 248, 8-bit RGBA, 72,999 bytes.
[[nodiscard]] std::string_view FaviconBytes();

// The logo on a transparent background: PNG, 649 x 263, 8-bit RGBA, 154,691 bytes.
[[nodiscard]] std::string_view LogoBytes();

// The headers to send with either image, in order: "Content-Type: image/png" and a one-day
// public cache. Status 200, body the image bytes unchanged.
[[nodiscard]] std::span<const HeaderField> ImageHeaders();

}  // namespace orva::handler::landing
