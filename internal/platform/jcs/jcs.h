// CanonicalizeJCS: the JSON Canonicalization Scheme (RFC 8785) for any JSON value.
//
// The canonical text has no whitespace, sorts the members of every object by the UTF-16
// code units of their names, writes numbers in their shortest exact form and texts with the
// minimal escape set. Signers and verifiers must agree on it byte for byte.
//
// CanonicalizeJCS runs four steps; the first failure ends the call and no output is produced:
//   1. ValidateJCSUnicode: every text and member name of the tree must be valid UTF-8
//      -> "JCS pre-marshal Unicode validation failed: <cause>"
//   2. MarshalNoHTMLEscape: write the value with the JSON writer, HTML escaping off
//      -> "JCS pre-marshal failed: <cause>" (e.g. a NaN or infinite double)
//   3. re-read the text into a tree keeping every number's literal text (duplicate member
//      names collapse to the last one) -> "JCS decode failed: <cause>"
//   4. CanonicalizeValue into an empty buffer -> "JCS formatting failed: <cause>"
// Passing through the writer and reader reduces records and trees alike to the six generic
// kinds, and numbers reach the canonical writer as literal text. Steps 3 and 4 run on the text
// itself without building a tree (the text is read twice: once to check it and order each
// object's members, once to write); a text that fails is read again into a tree, which words
// the error exactly as the steps above say.
//
// Thread-safety: pure functions.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/platform/errors/error.h"
#include "internal/platform/errors/result.h"
#include "internal/platform/json/value.h"
#include "internal/platform/json/writer.h"

namespace orva::platform::jcs {

using platform::errors::Error;
using platform::errors::Result;
using platform::errors::Status;

// Causes, recognisable through wrapping with errors::Is.
inline const Error ErrInvalidUTF8String = Error::New("invalid UTF-8 string byte sequence");
// Wrapped as "invalid UTF-8 property key: <key>".
inline const Error ErrInvalidUTF8Key = Error::New("invalid UTF-8 property key");
inline const Error ErrNaNOrInfinity = Error::New("JCS does not permit NaN or Infinity");
// An unreadable number fails as "invalid JCS number '<literal>': <parser error>", wrapping the
// parser's error (json::ErrNumberRange for a literal such as 1e400).

// The canonical text of a generic tree (which may hold invalid UTF-8 when built in code).
[[nodiscard]] Result<std::string> CanonicalizeJCS(const platform::json::Value& value);

// The canonical text of a record or any value written through a JSON writer: `write` writes
// exactly one value. Step 1 does not look inside records (invalid UTF-8 in them is written as
// \ufffd by the writer and read back as U+FFFD), so it starts at step 2.
[[nodiscard]] Result<std::string> CanonicalizeJCS(
    const std::function<void(platform::json::Writer&)>& write);

// The canonical text of an already-written JSON document (one value, whitespace around it
// allowed). The text is re-read as in step 3; a malformed text fails with
// "JCS decode failed: <cause>".
[[nodiscard]] Result<std::string> CanonicalizeJCSText(std::string_view json_text);

// As above, handing the canonical text to `write` in pieces (a few hundred KiB each) as it is
// produced, so that a large document's canonical form need not be held whole. The text is
// checked in full first: on failure nothing has been written.
[[nodiscard]] Status CanonicalizeJCSText(std::string_view json_text,
                                         const std::function<void(std::string_view)>& write);

// Step 1. Checks every text and member name of the tree, depth first, members in order.
[[nodiscard]] Status ValidateJCSUnicode(const platform::json::Value& value);

// Step 2. The writer's compact text of `value` with HTML escaping off (no trailing newline).
[[nodiscard]] Result<std::string> MarshalNoHTMLEscape(const platform::json::Value& value);

// Step 4. Appends the canonical text of `value` to `out`. On failure `out` may hold a partial
// text, which the caller discards. Duplicate member names are resolved here too (last wins),
// so a tree built in code gets the same answer as one that went through steps 2 and 3.
[[nodiscard]] Status CanonicalizeValue(std::string& out, const platform::json::Value& value);

// The canonical JSON string literal (with quotes), or ErrInvalidUTF8String.
[[nodiscard]] Result<std::string> SerializeJCSString(std::string_view text);

// The canonical number form of a JSON number literal (rule: integers below 2^63 exactly,
// otherwise the shortest round-trip digits, exponent form outside [1e-6, 1e21)).
[[nodiscard]] Result<std::string> FormatJCSNumber(std::string_view literal);
// The canonical number form of a double (ErrNaNOrInfinity for NaN and infinities).
[[nodiscard]] Result<std::string> FormatJCSDouble(double d);

}  // namespace orva::platform::jcs
