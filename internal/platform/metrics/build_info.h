// orva_build_info: which build a program runs, as a gauge of 1 whose labels carry the program's
// name, the project version and the source revision (internal/platform/buildinfo):
//   orva_build_info{program="registry",version="0.1.0",revision="c3e1021"} 1
#pragma once

#include <string_view>

#include "internal/platform/metrics/registry.h"

namespace orva::platform::metrics {

inline constexpr std::string_view kBuildInfoMetric = "orva_build_info";

// Registers orva_build_info in `registry` for `program` ("registry", "usage", "dist").
void RegisterBuildInfo(Registry& registry, std::string_view program);

}  // namespace orva::platform::metrics
