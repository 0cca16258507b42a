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
// Memory: a tree takes far more memory than its text ("[0,0,...]" builds a 56-byte Value per
// two bytes read), so a reader of untrusted text bounds it. The parser counts what it builds as
// it builds it (values, members, the heap blocks of texts and containers, its own stacks) and
// stops with ErrTooLarge as soon as that passes ParseOptions::max_tree_bytes, or with
// ErrNoMemory when ParseOptions::reserve refuses the next step. Containers are counted before
// they grow; a text is counted once read, so it can pass the bound by at most its own length.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "internal/platform/errors/result.h"
#include "internal/platform/json/value.h"

namespace orva::platform::json {

// The tree would take more than ParseOptions::max_tree_bytes.
inline const Error ErrTooLarge = Error::New("document too large to decode");
// ParseOptions::reserve refused the memory the tree needs next.
inline const Error ErrNoMemory = Error::New("no memory to decode the document");

struct ParseOptions {
  // Maximum nesting of arrays and objects; the top-level container counts as depth 1.
  int max_depth = 1000;
  // Most bytes the tree and the parser's working stacks may take, counted as they are built
  // (allocator overhead included as 16 bytes a block); 0: no bound.
  size_t max_tree_bytes = 0;
  // When set, called before the counted bytes grow past what it has granted so far, with the
  // size of the next grant (at least 64 KiB, or what remains up to max_tree_bytes); false stops
  // the parse with ErrNoMemory. Lets a caller hold the tree inside a shared memory budget.
  std::function<bool(size_t bytes)> reserve;
};

// The bound a reader of request bodies gives a tree: `factor` times the text plus a fixed floor
// of 128 KiB, which lets small documents of any shape through (500 one-digit identifiers, or
// nesting to the depth limit, take some 60 KiB) and is nothing beside a large one.
[[nodiscard]] constexpr size_t TreeBytesFor(size_t text_bytes, size_t factor = 4) {
  return text_bytes * factor + (128u << 10);
}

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
