/*
 * Ties JSON decoding to the request's body budget: both parse methods take their limits from
 * Options(), and the memory they reserve is held by lease_ until the document is destroyed.
 */
#include "internal/handler/body_json.h"

namespace orva::handler {

namespace errors = platform::errors;
namespace http = platform::http;
namespace json = platform::json;

BodyDocument::BodyDocument(const http::Request& req) : lease_(req.memory_budget()) {}

json::ParseOptions BodyDocument::Options(std::string_view body) {
  json::ParseOptions options;
  options.max_tree_bytes = json::TreeBytesFor(body.size());
  // A limit of 0 leaves the hook unset, so only the size bound applies. The hook captures this,
  // which is one reason the class cannot be copied.
  if (lease_.limit() != 0) options.reserve = [this](size_t bytes) { return lease_.Grow(bytes); };
  return options;
}

errors::Result<json::Value> BodyDocument::ParseFirst(std::string_view body) {
  return json::ParseFirst(body, nullptr, Options(body));
}

errors::Result<json::Value> BodyDocument::Parse(std::string_view body) {
  return json::Parse(body, Options(body));
}

int BodyDocument::PrepareAnswer(http::Response& resp, const errors::Error& err) {
  if (errors::Is(err, json::ErrTooLarge)) return 413;
  // The same answer as for a body the budget refused.
  if (errors::Is(err, json::ErrNoMemory))
    return http::PrepareBodyErrorAnswer(resp, http::ErrBodyBusy);
  return 400;
}

}  // namespace orva::handler
