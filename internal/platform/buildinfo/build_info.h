// Build information: the version of the source this program was built from, fixed when the
// build was configured.
//
// kVersion is the project version of the top-level CMakeLists.txt ("0.1.0"); Revision() is the
// output of `git describe --always --dirty --tags` in the source tree at configure time (or
// the ORVA_GIT_DESCRIBE cache variable, for builds outside a git checkout), "" when neither
// is available. A build that is not reconfigured keeps the revision of its last configure.
//
// Thread-safety: constants only.
#pragma once

#include <string>
#include <string_view>

namespace orva::platform::buildinfo {

// The project version, e.g. "0.1.0".
[[nodiscard]] std::string_view Version();

// The source revision, e.g. "c3e1021" or "c3e1021-dirty"; "" when unknown.
[[nodiscard]] std::string_view Revision();

// The line --version prints: "<program> <version>" and, when the revision is known,
// " (<revision>)".
[[nodiscard]] std::string VersionLine(std::string_view program);

}  // namespace orva::platform::buildinfo
