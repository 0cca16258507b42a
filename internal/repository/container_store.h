// ContainerStore: reads of the signed containers the registry keeps with its certificates
// (certificates.container_media_bytes) that never load a container whole.
//
// ReadExcerpt answers a container::Excerpt in one statement: the container's length, its first
// 21 bytes and, where the header places them, the manifest section and the 64-byte signature,
// plus, when asked, the payload's SHA-256 digest computed by the database. The offsets come from
// the stored header itself, in the same statement (one round trip, one snapshot), and sections
// are read only when the header frames a container of the stored length within the container
// limits (manifest at most 100 MiB): a reply holds at most 21 + 100 MiB + 64 + 32 bytes whatever
// the payload's size. The column is stored out of line and uncompressed, so the database reads
// only the slices asked for (the payload's slice only for its digest). The framing verdict stays
// with the engine: container::UnpackExcerpt checks the excerpt as Unpack checks the whole
// container and refuses sections that do not match the header.
//
// Errors: a missing row and a NULL or empty column are both domain::ErrCertificateNotFound
// itself (as Repository::GetContainerMediaBytes reports them); other failures read
// "failed to read container excerpt: <cause>".
//
// Thread-safety: safe for concurrent use; the pool is.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "internal/engine/container/container.h"
#include "internal/platform/context/context.h"
#include "internal/platform/errors/result.h"
#include "internal/platform/pg/pool.h"

namespace orva::repository {

class ContainerStore {
 public:
  // Whether a read also has the database hash the payload.
  enum class PayloadDigest { kSkip, kCompute };

  virtual ~ContainerStore() = default;

  [[nodiscard]] virtual platform::errors::Result<engine::container::Excerpt> ReadExcerpt(
      const platform::context::Context& ctx, const std::string& certificate_id,
      PayloadDigest digest) = 0;
};

// The container store over `db` (the registry's pool, schema in place).
class PgContainerStore final : public ContainerStore {
 public:
  explicit PgContainerStore(std::shared_ptr<platform::pg::Pool> db) : db_(std::move(db)) {}

  [[nodiscard]] platform::errors::Result<engine::container::Excerpt> ReadExcerpt(
      const platform::context::Context& ctx, const std::string& certificate_id,
      PayloadDigest digest) override;

 private:
  std::shared_ptr<platform::pg::Pool> db_;
};

}  // namespace orva::repository
