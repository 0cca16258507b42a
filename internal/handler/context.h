// Request-context keys of the registry.
//
// Values travel from middlewares to handlers in the request's context. A ContextKey is a type of
// its own: its values are stored under a name no plain text key can produce, so keys set by
// other code never collide with these.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/http/request.h"

namespace orva::handler {

struct ContextKey {
  std::string_view name;
};

// The request identifier, set by the request logger.
inline constexpr ContextKey kRequestIDKey{"request_id"};
// The authenticated organization subject, set by the bearer-token layer.
inline constexpr ContextKey kSubjectIDKey{"subject_id"};

void SetContextValue(platform::http::Request& request, ContextKey key, std::string value);
[[nodiscard]] std::optional<std::string_view> GetContextValue(
    const platform::http::Request& request, ContextKey key);

// The subject text and whether the context holds one (true even for an empty subject).
[[nodiscard]] std::pair<std::string, bool> GetSubjectIDFromContext(
    const platform::http::Request& request);

}  // namespace orva::handler
