#include "internal/repository/container_store.h"

#include "internal/domain/errors.h"
#include "internal/platform/pg/errors.h"
#include "internal/platform/pg/param.h"
#include "internal/platform/pg/rows.h"
#include "internal/repository/query_options.h"

namespace orva::repository {
namespace {

namespace container = engine::container;
namespace errors = platform::errors;
namespace pg = platform::pg;
using domain::ErrCertificateNotFound;
using errors::Result;

// The excerpt of one stored container, in one statement. Parameters: $1 certificate identifier,
// $2 the magic bytes, $3 the manifest limit, $4 the payload limit, $5 the signature length,
// $6 whether to hash the payload.
//
//   stored   the container (a reference to the out-of-line value, not its bytes), its length
//            and its first 21 bytes;
//   header   the version and the three lengths, read from those bytes padded with zeros to 21
//            (so no byte read falls outside them) as numeric (so no sum overflows);
//   layout   `framed`: the header frames a container of the stored length within the limits,
//            the framing rule of container::ReadLayout;
//   result   the sections, only when framed; each slice fits the stored value, so its offsets
//            fit an integer.
//
// OFFSET 0 keeps each step a step of its own: the planner would otherwise copy the expressions
// of one step into every use in the next and read the first bytes again for each.
constexpr std::string_view kSelectContainerExcerpt = R"sql(
WITH stored AS (
  SELECT container_media_bytes AS c,
         octet_length(container_media_bytes)::bigint AS size,
         substring(container_media_bytes FROM 1 FOR 21) AS head
  FROM certificates WHERE certificate_id = $1
  OFFSET 0),
padded AS (
  SELECT c, size, head, head || decode(repeat('00', 21), 'hex') AS h FROM stored OFFSET 0),
header AS (
  SELECT c, size, head, h, get_byte(h, 4) AS v,
         CASE get_byte(h, 4) WHEN 1 THEN 17 ELSE 21 END AS hs,
         get_byte(h, 5)::numeric * 16777216 + get_byte(h, 6) * 65536 + get_byte(h, 7) * 256
           + get_byte(h, 8) AS mlen,
         CASE get_byte(h, 4) WHEN 1 THEN
           get_byte(h, 9)::numeric * 16777216 + get_byte(h, 10) * 65536
             + get_byte(h, 11) * 256 + get_byte(h, 12)
         ELSE
           get_byte(h, 9)::numeric * 72057594037927936 + get_byte(h, 10)::numeric * 281474976710656
             + get_byte(h, 11)::numeric * 1099511627776 + get_byte(h, 12)::numeric * 4294967296
             + get_byte(h, 13)::numeric * 16777216 + get_byte(h, 14) * 65536
             + get_byte(h, 15) * 256 + get_byte(h, 16)
         END AS plen,
         CASE get_byte(h, 4) WHEN 1 THEN
           get_byte(h, 13)::numeric * 16777216 + get_byte(h, 14) * 65536
             + get_byte(h, 15) * 256 + get_byte(h, 16)
         ELSE
           get_byte(h, 17)::numeric * 16777216 + get_byte(h, 18) * 65536
             + get_byte(h, 19) * 256 + get_byte(h, 20)
         END AS slen
  FROM padded OFFSET 0),
layout AS (
  SELECT c, size, head, hs, mlen, plen, slen,
         size >= hs AND substring(h FROM 1 FOR 4) = $2::bytea AND v IN (1, 2)
           AND mlen <= $3::bigint AND plen <= $4::bigint AND slen = $5::bigint
           AND size >= hs + mlen + plen + slen AS framed
  FROM header OFFSET 0)
SELECT size, head,
       CASE WHEN framed THEN substring(c FROM (hs + 1)::int FOR mlen::int) END,
       CASE WHEN framed THEN substring(c FROM (hs + mlen + plen + 1)::int FOR slen::int) END,
       CASE WHEN framed AND $6::boolean
         THEN sha256(substring(c FROM (hs + mlen + 1)::int FOR plen::int)) END
FROM layout
)sql";

}  // namespace

Result<container::Excerpt> PgContainerStore::ReadExcerpt(const platform::context::Context& ctx,
                                                         const std::string& certificate_id,
                                                         PayloadDigest digest) {
  // Binary results: the sections arrive as raw bytes, not in bytea's hex text form.
  auto row = db_->QueryRow(
      kSelectContainerExcerpt,
      {certificate_id, pg::Param::Bytes(container::kMagic), container::kMaxManifestLen,
       container::kMaxPayloadLen, container::kSignatureLen, digest == PayloadDigest::kCompute},
      Options(ctx, pg::ResultFormat::kBinary));
  if (!row.ok()) {
    if (errors::Is(row.error(), pg::ErrNoRows)) return ErrCertificateNotFound;
    return row.error().Wrap("failed to read container excerpt");
  }
  // A NULL column: no container stored.
  if (row->IsNull(0)) return ErrCertificateNotFound;
  container::Excerpt e;
  auto size = row->Int64(0);
  if (!size.ok()) return size.error().Wrap("failed to read container excerpt");
  if (*size == 0) return ErrCertificateNotFound;
  e.size = *size;
  for (auto [col, out] : {std::pair{1, &e.head}, std::pair{2, &e.manifest},
                          std::pair{3, &e.signature}, std::pair{4, &e.payload_sha256}}) {
    auto bytes = row->Bytea(col);
    if (!bytes.ok()) return bytes.error().Wrap("failed to read container excerpt");
    if (bytes->has_value()) *out = std::move(**bytes);
  }
  return e;
}

}  // namespace orva::repository
