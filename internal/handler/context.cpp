#include "internal/handler/context.h"

namespace orva::handler {
namespace {

// A leading NUL cannot come from a header or a query, so these names are out of reach of
// plain text keys.
std::string StorageName(ContextKey key) {
  std::string name(1, '\0');
  name.append("orva.handler.").append(key.name);
  return name;
}

}  // namespace

void SetContextValue(platform::http::Request& request, ContextKey key, std::string value) {
  request.SetValue(StorageName(key), std::move(value));
}

std::optional<std::string_view> GetContextValue(const platform::http::Request& request,
                                                ContextKey key) {
  return request.Value(StorageName(key));
}

std::pair<std::string, bool> GetSubjectIDFromContext(const platform::http::Request& request) {
  auto v = GetContextValue(request, kSubjectIDKey);
  if (!v) return {std::string(), false};
  return {std::string(*v), true};
}

}  // namespace orva::handler
