/*
 * Turns a request target into host, path and query fields, and gives handlers the body, query,
 * path and context values of one request. The body comes either from New as a ready string or from
 * a BodySource consumed on first use, after which the stored bytes or the stored error answer
 * later calls. Lookups are linear scans that return views into the request's own strings, so those
 * views must not be used after Clear or after the field behind them changes.
 */
#include "internal/platform/http/request.h"

#include <algorithm>

#include "internal/platform/http/url_path.h"

namespace orva::platform::http {

// No body source is attached here, so ReadBody answers at once with the given body. A target that
// SetTarget rejects becomes the returned error.
errors::Result<Request> Request::New(std::string method, std::string_view target, Headers headers,
                                     std::string body) {
  Request r;
  r.method_ = std::move(method);
  r.headers_ = std::move(headers);
  r.body_ = std::move(body);
  ORVA_RETURN_IF_ERROR(r.SetTarget(target));
  return r;
}

errors::Result<std::string_view> Request::ReadBody() {
  if (body_source_ != nullptr) {
    // Taking the source out before reading makes a second call return the stored outcome instead
    // of reading the connection again.
    auto source = std::move(body_source_);
    body_source_ = nullptr;
    if (auto st = source->ReadAll(body_limit_, body_); !st.ok()) {
      // ReadAll may have stored part of the body before failing; a partial body must not remain
      // beside the error.
      body_.clear();
      body_error_ = st.error();
    }
  }
  if (body_error_) return *body_error_;
  return std::string_view(body_);
}

void Request::ReadBodyAsync(BodyCallback done) {
  if (body_source_ == nullptr) return done(ReadBody());
  auto source = std::move(body_source_);  // leaves body_source_ empty: the body is read once
  // The callback captures this, so the Request must stay alive and in place until done has run.
  // The ReadBody call inside it finds no source and just returns the stored outcome.
  source->ReadAllAsync(body_limit_,
                       [this, done = std::move(done)](errors::Status status, std::string data) {
                         if (status.ok()) {
                           body_ = std::move(data);
                         } else {
                           body_.clear();
                           body_error_ = status.error();
                         }
                         done(ReadBody());
                       });
}

errors::Status Request::SetTarget(std::string_view target) {
  target_.assign(target);
  std::string_view rest = target;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (rest.size() >= scheme.size() && EqualsIgnoreCase(rest.substr(0, scheme.size()), scheme)) {
      rest.remove_prefix(scheme.size());
      size_t end = rest.find_first_of("/?");
      host_.assign(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view("/") : rest.substr(end);
      break;
    }
  }
  // Refuses an empty target and forms such as "*" or "h:443".
  if (rest.empty() || (rest.front() != '/' && rest.front() != '?')) {
    return ErrBadRequestTarget.Wrap(std::string(target));
  }
  size_t q = rest.find('?');
  raw_path_.assign(rest.substr(0, q));
  if (raw_path_.empty()) raw_path_.assign(1, '/');
  raw_query_.assign(q == std::string_view::npos ? std::string_view() : rest.substr(q + 1));
  if (raw_path_.find('%') == std::string::npos) {
    path_.assign(raw_path_);  // nothing to decode
  } else {
    auto decoded = PercentDecode(raw_path_);
    if (!decoded) return ErrBadRequestTarget.Wrap(std::string(target));
    path_ = std::move(*decoded);
  }

  query_.clear();
  std::string_view qs = raw_query_;
  while (!qs.empty()) {
    size_t amp = qs.find('&');
    std::string_view pair = qs.substr(0, amp);
    qs = amp == std::string_view::npos ? std::string_view() : qs.substr(amp + 1);
    // Pairs with ';' or malformed escapes are dropped, as common URL parsers do.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Only the first '=' splits, so "a=b=c" gives "a" and "b=c"; a bare "a" gets an empty value.
    size_t eq = pair.find('=');
    auto key = PercentDecode(pair.substr(0, eq), true);
    auto value = PercentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    query_.emplace_back(std::move(*key), std::move(*value));
  }
  return errors::Ok();
}

// Returns the first match; an absent name and an empty value look alike, and HasQuery tells them
// apart.
std::string_view Request::Query(std::string_view name) const {
  for (const auto& [k, v] : query_) {
    if (k == name) return v;
  }
  return {};
}

std::vector<std::string_view> Request::QueryValues(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : query_) {
    if (k == name) out.emplace_back(v);
  }
  return out;
}

bool Request::HasQuery(std::string_view name) const {
  return std::any_of(query_.begin(), query_.end(),
                     [&](const auto& kv) { return kv.first == name; });
}

std::string Request::remote_addr() const {
  if (remote_ip_.empty()) return {};
  std::string port = std::to_string(remote_port_);
  // An IPv6 address needs brackets to keep its colons apart from the port: "::1" with 8080 gives
  // "[::1]:8080".
  if (remote_ip_.find(':') != std::string::npos) return "[" + remote_ip_ + "]:" + port;
  return remote_ip_ + ":" + port;
}

std::string_view Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values_) {
    if (k == name) return v;
  }
  return {};
}

// Overwriting keeps names unique, so PathValue's first match is the latest value.
void Request::SetPathValue(std::string name, std::string value) {
  for (auto& [k, v] : path_values_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  path_values_.emplace_back(std::move(name), std::move(value));
}

void Request::SetValue(std::string key, std::string value) {
  for (auto& [k, v] : context_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  context_.emplace_back(std::move(key), std::move(value));
}

std::optional<std::string_view> Request::Value(std::string_view key) const {
  for (const auto& [k, v] : context_) {
    if (k == key) return std::string_view(v);
  }
  return std::nullopt;
}

// A field left out here would carry over into the next use of the object; a stale body_error_, for
// instance, would make ReadBody fail.
void Request::Clear() {
  method_.clear();
  target_.clear();
  path_.clear();
  raw_path_.clear();
  raw_query_.clear();
  host_.clear();
  version_ = 11;
  query_.clear();
  headers_.clear();
  body_ = std::string();
  body_source_ = nullptr;
  body_limit_ = 0;
  body_error_.reset();
  remote_ip_.clear();
  remote_port_ = 0;
  path_values_.clear();
  context_.clear();
  ctx_ = {};
}

}  // namespace orva::platform::http
