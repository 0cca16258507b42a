#include "internal/engine/sandbox/decoder_boundary.h"

#include "internal/engine/container/container.h"
#include "internal/engine/sandbox/runner.h"

namespace orva::engine::sandbox {

using platform::errors::Error;
using platform::errors::Result;

Result<DecodedContainer> DecoderBoundary::DecodeContainer(const Context& /*ctx*/,
                                                          std::string_view data) const {
  const std::string prefix = ErrSandboxDecoderFailed.message();
  if (data.empty()) return Error::WithCause(prefix + ": empty data", ErrSandboxDecoderFailed);

  container::MemoryReaderAt source(data);
  auto meta = container::UnpackMetadata(source, static_cast<int64_t>(data.size()));
  if (!meta.ok()) {
    return Error::WithCause(prefix + ": unpack error: " + meta.error().message(),
                            ErrSandboxDecoderFailed);
  }
  DecodedContainer out;
  auto decoded = domain::DecodeManifest(meta->manifest_bytes, &out.Manifest);
  if (!decoded.ok()) {
    return Error::WithCause(prefix + ": manifest unmarshal error: " + decoded.error().message(),
                            ErrSandboxDecoderFailed);
  }
  out.ManifestBytes = std::move(meta->manifest_bytes);
  out.Signature = std::move(meta->signature_bytes);
  return out;
}

namespace {
// The default evaluator, broker and runner are built while the program starts, before main.
// They live in this file because every program that decodes containers links it.
[[maybe_unused]] const bool kDefaultsBuilt = [] {
  (void)DefaultBroker();
  (void)DefaultRunner();
  return true;
}();
}  // namespace

}  // namespace orva::engine::sandbox
