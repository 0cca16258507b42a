// Decoding a request body as JSON with its memory bounded by the body and held in the server's
// body budget.
//
// A JSON tree takes far more memory than its text, so a body the server had room to read could
// still take many times that to decode. A BodyDocument parses with the tree bounded at
// json::TreeBytesFor(body) (four times the body plus a floor of 128 KiB) and reserves the tree's
// memory, step by step as it is built, in the budget that already holds the body's bytes; the
// reservation lasts as long as the BodyDocument, so keep it alive while the decoded tree (and what
// is decoded from it) is in use.
//
// Failures: json::ErrTooLarge when the tree would pass its bound (answer 413: the document is too
// large for this route), json::ErrNoMemory when the budget has no room (503 with Retry-After, as
// for a body the budget refuses), any other error is malformed JSON (400). PrepareAnswer() maps
// them.
//
// Not thread-safe: belongs to the thread running the request's handler.
#pragma once

#include <string_view>

#include "internal/platform/errors/result.h"
#include "internal/platform/http/body_budget.h"
#include "internal/platform/http/request.h"
#include "internal/platform/http/response.h"
#include "internal/platform/json/reader.h"
#include "internal/platform/json/value.h"

namespace orva::handler {

class BodyDocument {
 public:
  // Decoding of bodies of `req` (outside a server: no budget, only the bound).
  explicit BodyDocument(const platform::http::Request& req);
  BodyDocument(const BodyDocument&) = delete;
  BodyDocument& operator=(const BodyDocument&) = delete;

  // The options that bound and reserve a tree decoded from `body`; for decoders that parse
  // themselves (json::Parse or json::ParseFirst with these options). Valid while this lives.
  [[nodiscard]] platform::json::ParseOptions Options(std::string_view body);

  // json::ParseFirst (first value, the rest ignored) or json::Parse (exactly one value) of the
  // body under Options(body).
  [[nodiscard]] platform::errors::Result<platform::json::Value> ParseFirst(std::string_view body);
  [[nodiscard]] platform::errors::Result<platform::json::Value> Parse(std::string_view body);

  // The status for a parse error: 413 for json::ErrTooLarge, 503 for json::ErrNoMemory (with
  // Retry-After set on `resp`), 400 for anything else. The caller writes the body in its form.
  [[nodiscard]] static int PrepareAnswer(platform::http::Response& resp,
                                         const platform::errors::Error& err);

 private:
  platform::http::BodyBudget::Lease lease_;
};

}  // namespace orva::handler
