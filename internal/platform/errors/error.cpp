/*
 * Builds errors as shared, immutable records linked by cause; the address of a record serves as
 * its identity.
 */
#include "internal/platform/errors/error.h"

namespace orva::platform::errors {

Error Error::New(std::string message) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), nullptr}));
}

Error Error::WithCause(std::string message, const Error& cause) {
  // Copying the cause copies only its pointer to the record, so the identity survives wrapping.
  return Error(
      std::make_shared<const Rep>(Rep{std::move(message), std::make_shared<const Error>(cause)}));
}

Error Error::Wrap(std::string_view prefix) const {
  std::string text;
  // The 2 is for the ": " separator.
  text.reserve(prefix.size() + 2 + message().size());
  text.append(prefix).append(": ").append(message());
  return WithCause(std::move(text), *this);
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->rep_ == target.rep_) return true;
  }
  return false;
}

}  // namespace orva::platform::errors
