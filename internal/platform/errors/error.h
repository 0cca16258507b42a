// Error values.
//
// An Error is an immutable, cheaply copyable value: a message text, an optional wrapped cause
// and an identity. Errors made with Error::New (typically the named errors of a domain, declared
// once as `inline const Error`) each have an identity of their own; a wrapping error renders as
// "prefix: cause" and keeps its cause, so Is(err, ErrCertificateNotFound) still holds through any
// depth of wrapping. Errors are never compared by text.
//
// Thread-safety: an Error is immutable after construction and may be shared between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace orva::platform::errors {

class Error {
 public:
  // A fresh error with its own identity and no cause.
  static Error New(std::string message);

  // An error with the full message `message` that wraps `cause` (for texts such as
  // "invalid JCS number '1e400': <cause>", where the caller composes the whole line).
  static Error WithCause(std::string message, const Error& cause);

  // "prefix: " followed by this error's text, wrapping this error.
  [[nodiscard]] Error Wrap(std::string_view prefix) const;

  [[nodiscard]] const std::string& message() const { return rep_->message; }
  // The wrapped error, or nullptr.
  [[nodiscard]] const Error* cause() const { return rep_->cause.get(); }

  // True when this error or any error it wraps has the identity of `target`.
  [[nodiscard]] bool Is(const Error& target) const;

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Error> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}

  std::shared_ptr<const Rep> rep_;
};

// Free-function spelling of Error::Is.
[[nodiscard]] inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

// Shorthand for Error::Wrap: "prefix: " + cause text.
[[nodiscard]] inline Error Wrap(const Error& cause, std::string_view prefix) {
  return cause.Wrap(prefix);
}

}  // namespace orva::platform::errors
