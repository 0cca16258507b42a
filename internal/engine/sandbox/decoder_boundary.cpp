#include "internal/engine/sandbox/decoder_boundary.h"

#include "internal/engine/container/container.h"
#include "internal/engine/sandbox/runner.h"

namespace orva::engine::sandbox {

using platform::errors::Error;
using platform::errors::Result;

namespace {

using platform::context::Context;

Error Failed(std::string_view what) {
  return Error::WithCause(ErrSandboxDecoderFailed.message() + ": " + std::string(what),
                          ErrSandboxDecoderFailed);
}

// Both entry points end here once the container is framed.
Result<DecodedContainer> DecodeFramed(std::string manifest_bytes, std::string signature) {
  DecodedContainer out;
  auto decoded = domain::DecodeManifest(manifest_bytes, &out.manifest);
  if (!decoded.ok()) return Failed("manifest unmarshal error: " + decoded.error().message());
  out.manifest_bytes = std::move(manifest_bytes);
  out.signature = std::move(signature);
  return out;
}

}  // namespace

Result<DecodedContainer> DecoderBoundary::DecodeContainer(const Context& /*ctx*/,
                                                          std::string_view data) const {
  if (data.empty()) return Failed("empty data");
  container::MemoryReaderAt source(data);
  auto meta = container::UnpackMetadata(source, static_cast<int64_t>(data.size()));
  if (!meta.ok()) return Failed("unpack error: " + meta.error().message());
  return DecodeFramed(std::move(meta->manifest_bytes), std::move(meta->signature_bytes));
}

Result<DecodedContainer> DecoderBoundary::DecodeContainerExcerpt(const Context& /*ctx*/,
                                                                 container::Excerpt excerpt) const {
  if (excerpt.size == 0) return Failed("empty data");
  auto sections = container::UnpackExcerpt(excerpt);
  if (!sections.ok()) return Failed("unpack error: " + sections.error().message());
  return DecodeFramed(std::move(excerpt.manifest), std::move(excerpt.signature));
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
