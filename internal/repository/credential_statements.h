// The two statements behind the bearer-token layer's organization checks — an organization's
// status and its "ACTIVE" scope grants — and the readers of their results. The organization and
// grant stores run them one at a time; the credential store (credential_store.h) sends both in
// one pipeline. Each is defined beside the store that owns its table, so both callers read the
// same columns and answer the same errors.
// Internal to internal/repository.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/model/credentials.h"
#include "internal/platform/errors/result.h"
#include "internal/platform/pg/rows.h"

namespace orva::repository::ecosystem_internal {

// $1: the subject identifier, byte for byte. At most one row: the status text.
extern const std::string_view kSelectOrganizationStatus;
// The status of the statement's rows; no row is ErrOrganizationNotFound, a failure is wrapped
// behind "failed to read organization status".
[[nodiscard]] platform::errors::Result<std::string> ReadOrganizationStatus(
    platform::errors::Result<platform::pg::Rows> rows);

// $1: the grantee's subject identifier. The grants whose status is "ACTIVE", in issue order.
extern const std::string_view kSelectActiveGrants;
// The grants of the statement's rows; a failed statement or unreadable row is wrapped behind
// "failed to read scope grants".
[[nodiscard]] platform::errors::Result<std::vector<model::APIScopeGrant>> ReadActiveGrants(
    platform::errors::Result<platform::pg::Rows> rows);

}  // namespace orva::repository::ecosystem_internal
