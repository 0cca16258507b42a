// libFuzzer target for ParseSubjectIDURN.
//
// An accepted identifier comes back in canonical form (prefix, 64 lower-case hexadecimal
// digits) and the canonical form parses to itself.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/engine/identity/subject_id.h"
#include "internal/platform/encoding/hex.h"

namespace identity = orva::engine::identity;
using orva::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* raw, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(raw), size);
  auto id = identity::ParseSubjectIDURN(text);
  if (!id.ok()) return 0;
  Check(id->size() == identity::kSubjectIDPrefix.size() + identity::kSubjectIDHexLength);
  Check(id->starts_with(identity::kSubjectIDPrefix));
  Check(orva::platform::encoding::IsLowerHex(
      std::string_view(*id).substr(identity::kSubjectIDPrefix.size())));
  auto again = identity::ParseSubjectIDURN(*id);
  Check(again.ok() && *again == *id);
  return 0;
}
