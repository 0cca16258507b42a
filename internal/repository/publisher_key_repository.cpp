/*
 * Reads and writes one key per issuer, each call being a single parameterised statement on the
 * shared pool, bounded by the caller's deadline. Nothing is cached here, so a read sees a replaced
 * key once its save has committed.
 */
#include "internal/repository/publisher_key_repository.h"

#include "internal/platform/pg/errors.h"
#include "internal/repository/query_options.h"

namespace orva::repository {

namespace {

namespace errors = platform::errors;
namespace pg = platform::pg;

constexpr std::string_view kSelectKey =
    "SELECT public_key_hex FROM publisher_keys WHERE issuer = $1";
// Needs a unique constraint on issuer for the conflict clause; saving again for a known issuer
// overwrites the key.
constexpr std::string_view kUpsertKey =
    "INSERT INTO publisher_keys (issuer, public_key_hex) VALUES ($1, $2) "
    "ON CONFLICT (issuer) DO UPDATE SET public_key_hex = EXCLUDED.public_key_hex, "
    "updated_at = now()";

}  // namespace

errors::Result<std::string> PgPublisherKeyRepository::GetPublisherPublicKey(
    const platform::context::Context& ctx, const std::string& issuer) {
  auto row = db_->QueryRow(kSelectKey, {issuer}, Options(ctx));
  if (!row.ok()) {
    // No row becomes the unwrapped domain error, so callers can tell an unknown issuer from a
    // failed read.
    if (errors::Is(row.error(), pg::ErrNoRows)) {
      return engine::verification::ErrPublisherKeyNotFound;
    }
    return row.error().Wrap("failed to read publisher key");
  }
  return row->Text(0);
}

errors::Status PgPublisherKeyRepository::SetPublisherPublicKey(
    const platform::context::Context& ctx, const std::string& issuer,
    const std::string& public_key_hex) {
  auto n = db_->Exec(kUpsertKey, {issuer, public_key_hex}, Options(ctx));
  if (!n.ok()) return n.error().Wrap("failed to save publisher key");
  return errors::Ok();
}

}  // namespace orva::repository
