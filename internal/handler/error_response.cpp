/*
 * Builds the registry's two JSON error shapes in a writer and moves the finished text into the
 * response, with only the nested shape setting its own Content-Type.
 */
#include "internal/handler/error_response.h"

#include "internal/platform/json/writer.h"

namespace orva::handler {

namespace json = platform::json;

void WriteJSONError(platform::http::Response& response, int status, std::string_view code,
                    std::string_view message) {
  json::Writer w;
  w.BeginObject().Member("error", code).Member("message", message).EndObject();
  response.set_status(status);
  // The status is set before the document is finished, so if the writer fails the caller's status
  // still stands.
  if (auto body = w.FinishDocument(); body.ok()) response.set_body(std::move(body).value());
}

void WriteFailureEnvelope(platform::http::Response& response, int status, std::string_view code,
                          std::string_view message) {
  json::Writer w;
  w.BeginObject().Key("error").BeginObject();
  w.Member("code", code).Member("message", message).EndObject().EndObject();
  response.SetHeader("Content-Type", "application/json");
  response.set_status(status);
  if (auto body = w.FinishDocument(); body.ok()) response.set_body(std::move(body).value());
}

}  // namespace orva::handler
