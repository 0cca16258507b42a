/*
 * Publishes the running build as a constant gauge: the value stays 1 and the information sits in
 * the labels, copied into strings from the program name and the buildinfo functions.
 */
#include "internal/platform/metrics/build_info.h"

#include <string>

#include "internal/platform/buildinfo/build_info.h"

namespace orva::platform::metrics {

void RegisterBuildInfo(Registry& registry, std::string_view program) {
  registry.SetConstGauge(kBuildInfoMetric,
                         "Always 1; the labels name the program, its version and source revision.",
                         {{"program", std::string(program)},
                          {"version", std::string(buildinfo::Version())},
                          {"revision", std::string(buildinfo::Revision())}},
                         1);
}

}  // namespace orva::platform::metrics
