/*
 * Keeps the image headers in one constant array with static storage, so the span handed out never
 * dangles.
 */
#include "internal/handler/landing/brand_images.h"

#include <array>

namespace orva::handler::landing {
namespace {

constexpr std::array kImageHeaders = {
    HeaderField{"Content-Type", "image/png"},
    HeaderField{"Cache-Control", "public, max-age=86400"},
};

}  // namespace

std::span<const HeaderField> ImageHeaders() { return kImageHeaders; }

}  // namespace orva::handler::landing
