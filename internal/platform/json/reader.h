// JSON reader: text to json::Value.
//
// Grammar is RFC 8259, with no extensions (no comments, no trailing commas, no NaN, no leading
// "+" or zeros). Whitespace is space, tab, line feed and carriage return. Numbers keep their
// literal text (see value.h). Texts are decoded to UTF-8; every byte that is not part of valid
// UTF-8, and every \u escape naming a lone surrogate, becomes U+FFFD, as common decoders do.
// Duplicate member names are kept in order (Value::Find returns the last). Nesting deeper than
// ParseOptions::max_depth arrays/objects is refused, so hostile input cannot exhaust the stack.
// Errors wrap ErrSyntax and read like "json: syntax error at offset 17: expected ',' or '}'".
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <string_view>

#include "internal/platform/errors/result.h"
#include "internal/platform/json/value.h"

namespace orva::platform::json {

struct ParseOptions {
  // Maximum nesting of arrays and objects; the top-level container counts as depth 1.
  int max_depth = 1000;
};

// Parses `text` as exactly one JSON value, optionally surrounded by whitespace. Anything else
// after the value is an error ("json: syntax error at offset N: data after the value").
[[nodiscard]] Result<Value> Parse(std::string_view text, ParseOptions options = {});

// Parses the first JSON value of `text` (leading whitespace skipped) and ignores whatever
// follows it, as a stream decoder reading one value does: an object or array ends at its
// closing bracket ("{} tail" reads {}), while a top-level scalar must be followed by whitespace
// or the end ("123abc" is an error, "123 abc" reads 123). When `consumed` is given it receives
// the offset just past the value.
[[nodiscard]] Result<Value> ParseFirst(std::string_view text, size_t* consumed = nullptr,
                                       ParseOptions options = {});

// True when `text` is a valid JSON number literal (RFC 8259 grammar, e.g. "-0", "1.5e+3").
[[nodiscard]] bool IsNumberLiteral(std::string_view text);

// True when `text` is valid UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
[[nodiscard]] bool IsValidUTF8(std::string_view text);

}  // namespace orva::platform::json
