// The named errors of the certificate registry and the usage service.
//
// Each is one distinct value with a fixed text. Stores and services return them (often wrapped
// with a "prefix: " of their own); the HTTP layer maps them to status codes by identity, with
// errors::Is, never by comparing text.
#pragma once

#include "internal/platform/errors/error.h"

namespace orva::domain {

using platform::errors::Error;

// The certificate store found no row for the identifier.
inline const Error ErrCertificateNotFound = Error::New("certificate not found");
// Issuance: the creator's signature does not verify over the manifest bytes.
inline const Error ErrInvalidSignature = Error::New("invalid signature");
// Certificate service input errors (wrapped with details) and the cursor parser.
inline const Error ErrInvalidRequest = Error::New("invalid request payload");
// Revocation with a code outside the five reason codes.
inline const Error ErrInvalidReasonCode = Error::New("invalid revocation reason code");
// The registry node listing refused its cursor.
inline const Error ErrInvalidCursor = Error::New("invalid cursor token");
// The usage service refused a record.
inline const Error ErrInvalidUsageRecord =
    Error::New("invalid usage record: failed JCS or schema validation");
// The usage stores hold no totals for the asset.
inline const Error ErrUsageStatNotFound = Error::New("usage statistics not found for given asset");

}  // namespace orva::domain
