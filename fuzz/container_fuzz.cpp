// libFuzzer target for the signed-container readers.
//
// Besides "no crash, no sanitizer report", it checks that the two readers agree: over a memory
// source holding exactly the input, UnpackMetadata must accept what Unpack accepts, with the same
// sections, and refuse what it refuses, with the same message. A second call claims a larger
// size than the source holds, which drives the short-read paths. UnpackExcerpt, on what a store
// reads of the input (its length, first 21 bytes and the sections where the header frames
// them), must agree with Unpack as well; and sections a faulty store hands out for a container
// that does not frame never make it accept.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/engine/container/container.h"

namespace container = orva::engine::container;

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);

  auto sections = container::Unpack(data);
  container::MemoryReaderAt source(data);
  auto meta = container::UnpackMetadata(source, static_cast<int64_t>(size));

  Check(sections.ok() == meta.ok());
  if (sections.ok()) {
    Check(sections->manifest == meta->manifest_bytes);
    Check(sections->signature == meta->signature_bytes);
    Check(sections->signature.size() == 64);
    Check(meta->payload_offset == sections->payload.data() - data.data());
    Check(meta->payload_size == static_cast<int64_t>(sections->payload.size()));
    Check(sections->signature.data() + 64 <= data.data() + data.size());
  } else {
    Check(sections.error().message() == meta.error().message());
  }

  container::Excerpt excerpt{.size = static_cast<int64_t>(size),
                             .head = std::string(data.substr(0, container::kHeaderSizeV2)),
                             .manifest = {},
                             .signature = {},
                             .payload_sha256 = {}};
  if (sections.ok()) {
    excerpt.manifest = std::string(sections->manifest);
    excerpt.signature = std::string(sections->signature);
  }
  auto excerpted = container::UnpackExcerpt(excerpt);
  Check(excerpted.ok() == sections.ok());
  if (sections.ok()) {
    Check(excerpted->manifest == sections->manifest);
    Check(excerpted->layout.payload_offset == sections->payload.data() - data.data());
    Check(excerpted->layout.payload_len == sections->payload.size());
  } else {
    Check(excerpted.error().message() == sections.error().message());
    excerpt.signature.assign(64, 's');
    excerpt.manifest = std::string(data.substr(std::min<size_t>(size, container::kHeaderSizeV2)));
    auto faulty = container::UnpackExcerpt(excerpt);
    Check(!faulty.ok() && faulty.error().message() == sections.error().message());
  }

  if (size > 0) {
    const int64_t claimed = static_cast<int64_t>(size) + bytes[size - 1];
    auto longer = container::UnpackMetadata(source, claimed);
    if (longer.ok()) Check(longer->signature_bytes.size() == 64);
  }
  return 0;
}
