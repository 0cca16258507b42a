// DecoderBoundary: where untrusted container bytes are decoded into a manifest record, the
// manifest bytes and the creator's signature.
//
// Every failure is reported under the one named error ErrSandboxDecoderFailed, so callers
// recognise a decoder failure by identity; the inner cause is carried as text only:
//   "sandbox decoder processing failed: empty data"
//   "sandbox decoder processing failed: unpack error: <framing message>"
//   "sandbox decoder processing failed: manifest unmarshal error: <decoder message>"
// The payload is never read: only its position is learned from the header. Decoding is not
// validation: a manifest of {} decodes to an empty record.
//
// DecodeContainerExcerpt does the same on what a store reads of a container it keeps
// (container::Excerpt), with the same results and the same failures as DecodeContainer on the
// whole container; both share one code path after the framing check.
//
// Decoding runs in the calling process. Stateless and thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/domain/manifest.h"
#include "internal/engine/container/container.h"
#include "internal/platform/context/context.h"
#include "internal/platform/errors/result.h"

namespace orva::engine::sandbox {

inline const platform::errors::Error ErrSandboxDecoderFailed =
    platform::errors::Error::New("sandbox decoder processing failed");

struct DecodedContainer {
  domain::Manifest manifest;
  std::string manifest_bytes;
  std::string signature;  // 64 bytes
};

class DecoderBoundary {
 public:
  [[nodiscard]] platform::errors::Result<DecodedContainer> DecodeContainer(
      const platform::context::Context& ctx, std::string_view data) const;
  // The excerpt's sections are moved into the result.
  [[nodiscard]] platform::errors::Result<DecodedContainer> DecodeContainerExcerpt(
      const platform::context::Context& ctx, container::Excerpt excerpt) const;
};

}  // namespace orva::engine::sandbox
