/*
 * Performs one HTTP exchange synchronously on top of asynchronous Asio and Beast steps. Fetch
 * splits the URL into a destination, fills an Exchange with the request and a response parser,
 * starts the chain and runs a private io_context until the chain ends or the timeout passes. The
 * handlers run on the calling thread inside run_for, so the Exchange needs no lock. They report
 * only through its done and failure members, which Fetch then turns into a response or an error.
 */
#include "internal/platform/http/client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <memory>
#include <optional>
#include <string>

#include "internal/platform/strings/ascii.h"

namespace orva::platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// The whole exchange as one chain of asynchronous steps on a private io_context, so that a
// single run_for() bounds all of it.
struct Exchange {
  explicit Exchange(asio::io_context& ctx) : resolver(ctx), stream(ctx) {}
  tcp::resolver resolver;
  beast::tcp_stream stream;
  bhttp::request<bhttp::string_body> request;
  beast::flat_buffer buffer;
  std::optional<bhttp::response_parser<bhttp::string_body>> parser;
  // At most one of failure and done is set. If neither is set once run_for returns, the time ran
  // out.
  std::optional<std::string> failure;  // stage: message
  bool done = false;
};

// The start of every error text: the method with only its first letter upper case ("Get") and
// the URL.
std::string ErrorPrefix(const std::string& method, const std::string& url) {
  std::string prefix;
  // The 5 covers the space and opening quote before the URL and the quote, colon and space after
  // it.
  prefix.reserve(method.size() + url.size() + 5);
  prefix += method.substr(0, 1);
  prefix +=
      strings::AsciiLower(std::string_view(method).substr(std::min<size_t>(1, method.size())));
  prefix += " \"" + url + "\": ";
  return prefix;
}

// Where a request goes: the host to resolve, its port, the request target and the Host field.
struct Destination {
  std::string host;
  std::string port;
  std::string target;
  std::string host_and_port;
};

errors::Result<Destination> ParseDestination(const std::string& raw_url,
                                             const std::string& prefix) {
  auto parsed = boost::urls::parse_uri(raw_url);
  if (!parsed) {
    return errors::Error::WithCause(prefix + "invalid URL", ErrUnsupportedURL);
  }
  const auto& url = *parsed;
  if (url.scheme() != "http") {
    return errors::Error::WithCause(
        prefix + "unsupported protocol scheme \"" + std::string(url.scheme()) + "\"",
        ErrUnsupportedURL);
  }
  Destination d;
  d.host = std::string(url.encoded_host());
  // The resolver takes an IPv6 address without the brackets that the URL requires; the Host field
  // keeps them through host_and_port.
  if (url.host_type() == boost::urls::host_type::ipv6) {
    d.host = std::string(url.encoded_host_address());
  }
  if (d.host.empty())
    return errors::Error::WithCause(prefix + "no Host in request URL", ErrUnsupportedURL);
  d.port = url.has_port() ? std::string(url.port()) : "80";
  d.target = std::string(url.encoded_path());
  if (d.target.empty()) d.target = "/";
  if (url.has_query()) d.target += "?" + std::string(url.encoded_query());
  d.host_and_port = std::string(url.encoded_host_and_port());
  return d;
}

// Fills the exchange's request and prepares its response parser.
void PrepareExchange(Exchange& ex, const std::string& method, const Destination& d,
                     const ClientRequest& req, const ClientOptions& options) {
  ex.request.method_string(method);
  ex.request.target(d.target);
  ex.request.version(11);
  // insert keeps repeated fields, while set replaces. The Connection field set below therefore
  // overrides one given by the caller, as the connection serves a single exchange.
  for (const auto& [k, v] : req.headers.fields()) ex.request.insert(k, v);
  if (!req.headers.Has("Host")) ex.request.set(bhttp::field::host, d.host_and_port);
  if (!req.headers.Has("User-Agent")) ex.request.set(bhttp::field::user_agent, "orva-http/1");
  ex.request.set(bhttp::field::connection, "close");
  ex.request.body() = req.body;
  // prepare_payload derives the length framing from the body, so it must follow the body
  // assignment. A GET or HEAD without a body skips it.
  if (!req.body.empty() || (method != "GET" && method != "HEAD")) ex.request.prepare_payload();
  ex.parser.emplace();
  ex.parser->body_limit(options.max_body_bytes);
  ex.parser->header_limit(1 << 20);
  // A HEAD response may announce a Content-Length with no body following; without skip the parser
  // would wait for those bytes.
  if (method == "HEAD") ex.parser->skip(true);
}

// Starts the chain resolve → connect → write → read; it ends with ex->done or ex->failure set.
void StartExchange(const std::shared_ptr<Exchange>& ex, const std::string& host,
                   const std::string& port) {
  // Handlers hold a copy of ex, directly and through fail, so the Exchange stays alive while a
  // step is pending. A failed step starts no further one, which leaves the io_context without work
  // and lets run_for return before the timeout.
  auto fail = [ex](std::string stage, const beast::error_code& ec) {
    ex->failure = stage + strings::AsciiLowerFirst(ec.message());
  };
  Exchange* e = ex.get();
  e->resolver.async_resolve(
      host, port, [e, ex, fail, host, port](beast::error_code ec, tcp::resolver::results_type r) {
        if (ec) return fail("lookup " + host + ": ", ec);
        e->stream.async_connect(r, [e, ex, fail, host, port](beast::error_code ec,
                                                             const tcp::endpoint&) {
          if (ec) return fail("dial tcp " + host + ":" + port + ": ", ec);
          bhttp::async_write(e->stream, e->request, [e, ex, fail](beast::error_code ec, size_t) {
            if (ec) return fail("write: ", ec);
            bhttp::async_read(e->stream, e->buffer, *e->parser,
                              [e, ex, fail](beast::error_code ec, size_t) {
                                if (ec == bhttp::error::body_limit) {
                                  // This marker has no "stage: " part, so Fetch can tell it from
                                  // the texts built by fail.
                                  e->failure = "body_limit";
                                  return;
                                }
                                if (ec) return fail("read: ", ec);
                                e->done = true;
                              });
          });
        });
      });
}

}  // namespace

errors::Result<ClientResponse> Fetch(const ClientRequest& req, const ClientOptions& options) {
  std::string method = req.method.empty() ? "GET" : req.method;
  // Built before the URL is parsed, because parse errors carry the same prefix.
  const std::string prefix = ErrorPrefix(method, req.url);
  ORVA_ASSIGN_OR_RETURN(const Destination destination, ParseDestination(req.url, prefix));

  asio::io_context ctx(1);
  auto ex = std::make_shared<Exchange>(ctx);
  PrepareExchange(*ex, method, destination, req, options);
  StartExchange(ex, destination.host, destination.port);
  ctx.run_for(options.timeout);
  // run_for returns either when no work is left or when the timeout has passed. In the first case
  // the chain has set done or failure, so finding neither means a timeout.
  if (!ex->done && !ex->failure) {
    return errors::Error::WithCause(
        prefix + "context deadline exceeded (" + ErrClientTimeout.message() + ")",
        ErrClientTimeout);
  }
  if (ex->failure) {
    if (*ex->failure == "body_limit") {
      return errors::Error::WithCause(prefix + ErrResponseTooLarge.message(), ErrResponseTooLarge);
    }
    return errors::Error::New(prefix + *ex->failure);
  }
  auto msg = ex->parser->release();
  ClientResponse out;
  // The numeric code is kept even when Beast has no name for it.
  out.status = static_cast<int>(msg.result_int());
  for (const auto& field : msg) out.headers.Add(field.name_string(), field.value());
  out.body = std::move(msg.body());
  return out;
}

errors::Result<ClientResponse> Get(std::string_view url, const ClientOptions& options) {
  ClientRequest req;
  req.url.assign(url);
  return Fetch(req, options);
}

}  // namespace orva::platform::http
