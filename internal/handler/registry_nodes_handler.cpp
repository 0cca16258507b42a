/*
 * Validates the query, turns a cursor back into a page size and a last identifier, asks the
 * service for the entries after it and writes them as one JSON page. One entry more than the page
 * is requested; its presence shows that another page follows, and the page's last identifier is
 * then signed into the next cursor. Each failure writes its own envelope and returns at once, so
 * no answer mixes an error with a page.
 */
#include "internal/handler/registry_nodes_handler.h"

#include <fmt/format.h>

#include "internal/domain/errors.h"
#include "internal/handler/context.h"
#include "internal/handler/error_response.h"
#include "internal/platform/json/writer.h"
#include "internal/service/cursor.h"

namespace orva::handler {

namespace {

namespace errors = platform::errors;
namespace http = platform::http;
namespace json = platform::json;

constexpr std::string_view kMalformed = "ERR_API_MALFORMED_REQUEST";
constexpr std::string_view kInvalidCursor = "ERR_API_INVALID_CURSOR";

}  // namespace

void RegistryNodesHandler::HandleGetRegistryNodes(http::Request& req, http::Response& resp) const {
  resp.SetHeader("Content-Type", "application/json");
  for (const auto& [name, value] : req.query_params()) {
    // A misspelt name, such as "limits=10", is answered with 400 instead of quietly returning a
    // page of the default size.
    if (name != "limit" && name != "cursor" && name != "org_subject_id") {
      return WriteFailureEnvelope(resp, 400, kMalformed,
                                  fmt::format("Unknown query parameter '{}'", name));
    }
  }
  // The raw text is kept because page_size holds the default when no limit was sent, and the
  // cursor check below has to tell the two apart.
  const std::string_view limit_text = req.Query("limit");
  auto page_size = service::ParsePageSize(limit_text, service::kDefaultPageSize);
  if (!page_size) {
    return WriteFailureEnvelope(resp, 400, "ERR_API_INVALID_PAGE_SIZE",
                                "Limit parameter must be an integer between 1 and 500");
  }
  const std::string subject = GetSubjectIDFromContext(req).first;

  std::string last_id;
  if (const std::string_view cursor = req.Query("cursor"); !cursor.empty()) {
    if (!limit_text.empty()) {
      return WriteFailureEnvelope(resp, 400, kInvalidCursor,
                                  "Cursor cannot be combined with limit parameter");
    }
    // The operation name and the subject have to match what SignCursor is given below; change them
    // in both places together.
    auto payload = service::ParseCursor(cursor, "nodes", "", "", subject, 0, "", clock_);
    if (!payload.ok()) {
      if (errors::Is(payload.error(), service::ErrExpiredCursor)) {
        return WriteFailureEnvelope(resp, 410, "ERR_API_EXPIRED_CURSOR",
                                    "Cursor token expired (>900s)");
      }
      return WriteFailureEnvelope(resp, 400, kInvalidCursor, "Invalid cursor token");
    }
    // The cursor carries the page size it was issued with; only a sane one is reused.
    if (payload->limit < 1 || payload->limit > service::kMaxPageSize) {
      return WriteFailureEnvelope(resp, 400, kInvalidCursor, "Invalid cursor token");
    }
    page_size = payload->limit;
    last_id = payload->last_id;
  }

  auto nodes = service_->GetRegisteredNodes(req.context(), *page_size + 1, last_id);
  if (!nodes.ok()) {
    // An identifier the service cannot place is the client's mistake and gets 400; other failures
    // of the service get 500.
    if (errors::Is(nodes.error(), domain::ErrInvalidCursor)) {
      return WriteFailureEnvelope(resp, 400, kInvalidCursor, "Unresolvable cursor last ID");
    }
    return WriteFailureEnvelope(resp, 500, kMalformed, "Failed to retrieve registry nodes");
  }

  std::string next_cursor;
  // With a page size of 100 the service is asked for 101 entries. If 101 arrive, the entry at
  // index 99 supplies the cursor and the last one is dropped, to come first on the next page. If
  // exactly 100 arrive, this was the last page and no cursor is made.
  if (nodes->size() > static_cast<size_t>(*page_size)) {
    auto token = service::SignCursor({.op = "nodes",
                                      .limit = *page_size,
                                      .org_id = subject,
                                      .issued_at = clock_.Now().Unix(),
                                      .last_id = (*nodes)[*page_size - 1].registry_id});
    if (token.ok()) next_cursor = std::move(token).value();
    nodes->resize(*page_size);
  }

  json::Writer w;
  w.BeginObject().Key("nodes");
  if (nodes->empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& n : *nodes) {
      w.BeginObject().Member("node_id", n.registry_id).Member("endpoint", n.url).EndObject();
    }
    w.EndArray();
  }
  w.Member("page_size", *page_size);
  if (!next_cursor.empty()) w.Member("next_cursor", next_cursor);
  w.EndObject();
  auto body = w.FinishDocument();
  http::WriteJSON(resp, 200, body.ok() ? std::move(body).value() : std::string());
}

}  // namespace orva::handler
