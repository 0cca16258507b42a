/*
 * Keeps registered route patterns in a tree with one level per path segment and turns a request
 * into the handler that answers it. Registration funnels into Add(), which parses a pattern, walks
 * or grows the tree, and stores the route with its handler already wrapped in layers. Resolve()
 * walks the same tree with the request's decoded segments and picks a route or one of the router's
 * own redirect, 404 and 405 answers; Serve() then calls the result. Use() rebuilds the stored
 * handlers in place, so the table has to be finished before requests are resolved.
 */
#include "internal/platform/http/router.h"

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <map>
#include <set>
#include <span>

#include "internal/platform/http/url_path.h"
#include "internal/platform/log/log.h"

namespace orva::platform::http {

namespace {

// A wildcard's name lives here and not in the tree, so "GET /{x}/b" and "POST /{y}/b" share nodes
// while each route still fills in its own name.
struct Segment {
  bool wildcard = false;
  std::string text;  // literal (decoded) or wildcard name
};

// The inner forms are kept beside the full ones so that Rewrap() can wrap them afresh when a
// router-wide layer is added; wrapping a full form again would run the earlier layers twice.
struct Route {
  std::string method;  // "" = any method
  std::string path;    // the pattern without its method
  std::vector<Segment> segments;
  bool subtree = false;
  Handler inner;                  // handler wrapped in the route's layers
  Handler full;                   // inner wrapped in the router-wide layers
  DeferredHandler deferred_full;  // a deferred route's deferred form, wrapped likewise
  DeferredHandler deferred_inner;
  bool non_blocking = false;
  uint64_t max_body_bytes = 0;
  bool read_body_first = false;
  bool deferred_body = false;
};

// Route pointers are borrowed from Impl::routes. A node has at most one wildcard child whatever
// its name, and its two lists are separate, so "/a" and "/a/" can both be registered. Within one
// list no two routes have the same method, which Add() checks.
struct Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literal;
  std::unique_ptr<Node> wildcard;
  std::vector<Route*> exact;    // patterns ending at this node
  std::vector<Route*> subtree;  // patterns ending at this node with a final "/"
};

// The route of `terminals` that serves `method`: an exact method first, GET for HEAD, then a
// route for any method.
Route* Accept(const std::vector<Route*>& terminals, std::string_view method) {
  // The fallbacks are only remembered during the loop, because an exact match may still follow.
  // For HEAD, a GET route therefore wins over a route for any method, whatever the registration
  // order.
  Route* get = nullptr;
  Route* any = nullptr;
  for (Route* r : terminals) {
    if (r->method == method) return r;
    if (r->method == "GET") get = r;
    if (r->method.empty()) any = r;
  }
  if (method == "HEAD" && get != nullptr) return get;
  return any;
}

struct Hit {
  Route* route = nullptr;
  bool subtree_root = false;  // matched a subtree pattern exactly at its final "/"
};

// Depth-first search in precedence order: literal child, wildcard child, then this node's
// subtree patterns; the first route accepting the method wins.
using Segments = std::span<const std::string_view>;

// A branch that matches the path but not the method returns a null route, and the search goes on
// with the next choice: with "GET /a/b" and "POST /{x}/b", a POST to "/a/b" fails under the
// literal "a" and is then served by the wildcard. Recursion goes no deeper than the longest
// registered pattern.
Hit Find(const Node& node, Segments segs, size_t i, std::string_view method) {
  if (i == segs.size()) {
    return Hit{Accept(node.exact, method), false};
  }
  if (auto it = node.literal.find(segs[i]); it != node.literal.end()) {
    Hit h = Find(*it->second, segs, i + 1, method);
    if (h.route != nullptr) return h;
  }
  // The empty segment left by a final "/" must not bind to a wildcard: "/a/" does not match
  // "/a/{x}", but can still match the subtree pattern "/a/".
  if (node.wildcard && !segs[i].empty()) {
    Hit h = Find(*node.wildcard, segs, i + 1, method);
    if (h.route != nullptr) return h;
  }
  if (Route* r = Accept(node.subtree, method)) {
    // True for "/a/" against the pattern "/a/", where the one segment left is empty; false for
    // "/a/b", which lies below it. Resolve() needs the difference to decide on the slash redirect.
    return Hit{r, i + 1 == segs.size() && segs[i].empty()};
  }
  return {};
}

void AddMethods(const std::vector<Route*>& terminals, std::set<std::string>& out) {
  for (Route* r : terminals) {
    out.insert(r->method);
    if (r->method == "GET") out.insert("HEAD");
  }
}

// Follows the same branches as Find() but ignores the method and does not stop at the first match,
// so the methods of all patterns matching the path are gathered. Keep the two walks in step, or
// the choice between 404 and 405 will disagree with the matching.
void Collect(const Node& node, Segments segs, size_t i, std::set<std::string>& out) {
  if (i == segs.size()) {
    AddMethods(node.exact, out);
    return;
  }
  if (auto it = node.literal.find(segs[i]); it != node.literal.end()) {
    Collect(*it->second, segs, i + 1, out);
  }
  if (node.wildcard && !segs[i].empty()) Collect(*node.wildcard, segs, i + 1, out);
  AddMethods(node.subtree, out);
}

// The decoded segments of a raw path: "/a/b%2Fc/" gives {"a", "b/c", ""}. The views point into
// the raw path, or into `decoded` for segments with escapes.
class SplitPath {
 public:
  explicit SplitPath(std::string_view raw_path) {
    if (raw_path.empty() || raw_path.front() != '/') return;
    raw_path.remove_prefix(1);
    const bool escaped = raw_path.find('%') != std::string_view::npos;
    // One slot per segment, so push_back never reallocates. A reallocation would move the strings,
    // and views into short ones, stored inside the string object, would dangle.
    if (escaped)
      decoded_.reserve(static_cast<size_t>(std::count(raw_path.begin(), raw_path.end(), '/')) + 1);
    while (true) {
      size_t slash = raw_path.find('/');
      std::string_view seg = raw_path.substr(0, slash);
      // Splitting comes before decoding, so "%2F" stays inside its segment instead of separating
      // two. A segment that cannot be decoded is kept as received.
      if (escaped && seg.find('%') != std::string_view::npos) {
        if (auto d = PercentDecode(seg)) {
          decoded_.push_back(std::move(*d));
          seg = decoded_.back();
        }
      }
      segs_.push_back(seg);
      if (slash == std::string_view::npos) break;
      raw_path.remove_prefix(slash + 1);
    }
  }
  // The span points into this object: it must not outlive it, and has to be taken again after
  // PushEmpty() or Pop().
  [[nodiscard]] Segments segments() const { return {segs_.data(), segs_.size()}; }
  // Adds or removes an empty last segment (the path with a final "/").
  void PushEmpty() { segs_.emplace_back(); }
  void Pop() { segs_.pop_back(); }

 private:
  boost::container::small_vector<std::string_view, 12> segs_;
  std::vector<std::string> decoded_;  // reserved up front: the views into it stay valid
};

// An empty name is refused, which makes "{}" a malformed wildcard.
bool IsWildcardName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string WithQuery(std::string location, const Request& request) {
  if (!request.raw_query().empty()) {
    location.push_back('?');
    location += request.raw_query();
  }
  return location;
}

}  // namespace

struct Router::Impl {
  Node root;
  // Each Route is allocated on its own, so the pointers held by nodes and the handler addresses
  // given out in a Match stay valid when this vector grows.
  std::vector<std::unique_ptr<Route>> routes;
  std::vector<Middleware> layers;
  std::vector<DeferredMiddleware> deferred_layers;  // null where a layer has no deferred form

  // The router's own answers, wrapped like routes.
  Handler clean_redirect_inner, slash_redirect_inner, not_found_inner, not_allowed_inner;
  Handler clean_redirect, slash_redirect, not_found, not_allowed;

  Impl() {
    // Cleaning works on the decoded path, so the result is escaped again before it goes into the
    // location. The slash redirect below starts from the raw path and needs no escaping.
    clean_redirect_inner = [](Request& req, Response& resp) {
      Redirect(req, resp, WithQuery(EscapePath(CleanPath(req.path())), req), 301);
    };
    slash_redirect_inner = [](Request& req, Response& resp) {
      Redirect(req, resp, WithQuery(req.raw_path() + "/", req), 301);
    };
    not_found_inner = [](Request&, Response& resp) {
      PlainTextError(resp, 404, "404 page not found");
    };
    // Capturing this is sound across moves of the Router, since Impl stays at its heap address.
    // Resolve() picks this answer after Find() found no route, so no any-method route matches the
    // path and no empty name gets into "Allow". The set sorts the names and drops repeats.
    not_allowed_inner = [this](Request& req, Response& resp) {
      std::set<std::string> allowed;
      Collect(root, SplitPath(req.raw_path()).segments(), 0, allowed);
      std::string allow;
      for (const auto& m : allowed) {
        if (!allow.empty()) allow += ", ";
        allow += m;
      }
      resp.SetHeader("Allow", allow);
      PlainTextError(resp, 405, "Method Not Allowed");
    };
    Rewrap();
  }

  // Starts from the inner forms each time and assigns in place, so handler addresses do not
  // change, though the handlers behind them do.
  void Rewrap() {
    clean_redirect = Chain(clean_redirect_inner, layers);
    slash_redirect = Chain(slash_redirect_inner, layers);
    not_found = Chain(not_found_inner, layers);
    not_allowed = Chain(not_allowed_inner, layers);
    for (auto& r : routes) {
      r->full = Chain(r->inner, layers);
      if (r->deferred_inner) r->deferred_full = ChainDeferred(r->deferred_inner, deferred_layers);
    }
  }

  // True for an empty list, so deferred routes may be registered before any Use(). Add() checks
  // this and Use() checks HasDeferredRoutes(); both are needed, since either call can come first,
  // to keep null layers out of ChainDeferred().
  [[nodiscard]] bool DeferredLayersComplete() const {
    return std::all_of(deferred_layers.begin(), deferred_layers.end(),
                       [](const DeferredMiddleware& m) { return static_cast<bool>(m); });
  }
  [[nodiscard]] bool HasDeferredRoutes() const {
    return std::any_of(routes.begin(), routes.end(),
                       [](const std::unique_ptr<Route>& r) { return !!r->deferred_inner; });
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
// The destructor and the moves are defined here because unique_ptr needs the complete Impl to
// delete it.
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Router& Router::Handle(std::string_view pattern, Handler handler, std::vector<Middleware> layers,
                       RouteOptions options) {
  errors::Status st = TryHandle(pattern, std::move(handler), std::move(layers), options);
  if (!st.ok()) log::Fatalf("[FATAL] {}", st.error().message());
  return *this;
}

errors::Status Router::TryHandle(std::string_view pattern, Handler handler,
                                 std::vector<Middleware> layers, RouteOptions options) {
  return Add(pattern, std::move(handler), std::move(layers), nullptr, {}, options);
}

Router& Router::HandleDeferred(std::string_view pattern, Handler handler, DeferredHandler deferred,
                               std::vector<Layer> layers, RouteOptions options) {
  errors::Status st = TryHandleDeferred(pattern, std::move(handler), std::move(deferred),
                                        std::move(layers), options);
  if (!st.ok()) log::Fatalf("[FATAL] {}", st.error().message());
  return *this;
}

errors::Status Router::TryHandleDeferred(std::string_view pattern, Handler handler,
                                         DeferredHandler deferred, std::vector<Layer> layers,
                                         RouteOptions options) {
  auto bad = [&](std::string_view why) {
    return errors::Error::WithCause(
        "route pattern \"" + std::string(pattern) + "\": " + std::string(why), ErrBadPattern);
  };
  // Add() takes a null deferred handler to mean a plain route, so it has to be refused here or the
  // route would be registered without its deferred form.
  if (!deferred) return bad("no deferred handler");
  std::vector<Middleware> sync_layers;
  std::vector<DeferredMiddleware> deferred_layers;
  for (Layer& layer : layers) {
    if (!layer.sync || !layer.deferred) return bad("a layer lacks one of its two forms");
    sync_layers.push_back(std::move(layer.sync));
    deferred_layers.push_back(std::move(layer.deferred));
  }
  return Add(pattern, std::move(handler), std::move(sync_layers), std::move(deferred),
             std::move(deferred_layers), options);
}

errors::Status Router::Add(std::string_view pattern, Handler handler,
                           std::vector<Middleware> layers, DeferredHandler deferred,
                           std::vector<DeferredMiddleware> deferred_layers, RouteOptions options) {
  auto bad = [&](std::string_view why) {
    return errors::Error::WithCause(
        "route pattern \"" + std::string(pattern) + "\": " + std::string(why), ErrBadPattern);
  };
  if (!handler) return bad("no handler");
  auto route = std::make_unique<Route>();
  std::string_view path = pattern;
  // The first space ends the method, so a pattern without a method must write a space in its path
  // as "%20": "/a b" would be read as method "/a" and path "b", and refused.
  if (size_t sp = pattern.find(' '); sp != std::string_view::npos) {
    route->method.assign(pattern.substr(0, sp));
    path = pattern.substr(sp + 1);
    while (!path.empty() && path.front() == ' ') path.remove_prefix(1);
    if (route->method.empty()) return bad("empty method");
  }
  if (path.empty() || path.front() != '/') return bad("path must begin with \"/\"");
  route->path.assign(path);
  std::string_view rest = path.substr(1);
  if (!rest.empty() || path == "/") {
    while (true) {
      size_t slash = rest.find('/');
      std::string_view seg = rest.substr(0, slash);
      bool last = slash == std::string_view::npos;
      // An empty segment is allowed only at the end, where it marks a subtree: "/a/" gives the
      // segment "a" and subtree set, "/" gives no segments and a subtree at the root, "/a//b" is
      // refused.
      if (seg.empty()) {
        if (!last) return bad("empty segment");
        route->subtree = true;
        break;
      }
      if (seg.front() == '{') {
        // A lone "{" already fails the first test, so size() - 2 cannot wrap around.
        if (seg.back() != '}' || !IsWildcardName(seg.substr(1, seg.size() - 2))) {
          return bad("malformed wildcard");
        }
        route->segments.push_back({true, std::string(seg.substr(1, seg.size() - 2))});
      } else {
        if (seg.find_first_of("{}") != std::string_view::npos) return bad("malformed wildcard");
        // Literals are stored decoded because request segments are compared decoded.
        auto decoded = PercentDecode(seg);
        if (!decoded) return bad("malformed escape");
        route->segments.push_back({false, std::move(*decoded)});
      }
      if (last) break;
      rest.remove_prefix(slash + 1);
    }
  }

  // The pattern is fully parsed by now, so a malformed one leaves the tree untouched. A refusal
  // further down may leave new nodes behind, but without routes they match nothing.
  Node* node = &impl_->root;
  for (const Segment& seg : route->segments) {
    std::unique_ptr<Node>* child;
    if (seg.wildcard) {
      child = &node->wildcard;
    } else {
      child = &node->literal[seg.text];
    }
    // The map's operator[] inserts a null pointer for a new literal; it must be filled at once,
    // since Find() follows literal children without a null check.
    if (!*child) *child = std::make_unique<Node>();
    node = child->get();
  }
  auto& terminals = route->subtree ? node->subtree : node->exact;
  for (Route* r : terminals) {
    // Wildcard names play no part here: "GET /a/{x}" and "GET /a/{y}" end at the same node and
    // conflict. "GET /a" and "/a" do not, as their methods differ.
    if (r->method == route->method) {
      return errors::Error::WithCause(
          "route pattern \"" + std::string(pattern) + "\" conflicts with an earlier pattern",
          ErrDuplicatePattern);
    }
  }
  if (deferred) {
    if (!impl_->DeferredLayersComplete()) return bad("a router-wide layer has no deferred form");
    route->deferred_inner = ChainDeferred(std::move(deferred), deferred_layers);
    route->deferred_full = ChainDeferred(route->deferred_inner, impl_->deferred_layers);
  }
  route->inner = Chain(std::move(handler), layers);
  route->full = Chain(route->inner, impl_->layers);
  route->non_blocking = options.non_blocking;
  route->max_body_bytes = options.max_body_bytes;
  route->read_body_first = options.read_body_first;
  route->deferred_body = options.deferred_body;
  // The raw pointer is taken before ownership moves on the next line; afterwards route would be
  // null.
  terminals.push_back(route.get());
  impl_->routes.push_back(std::move(route));
  return errors::Ok();
}

Router& Router::Use(Middleware layer) { return Use(Layer{std::move(layer), nullptr}); }

Router& Router::Use(Layer layer) {
  // Checked before anything is stored. The two lists then grow together, so an index means the
  // same layer in both.
  if (!layer.deferred && impl_->HasDeferredRoutes()) {
    log::Fatal("[FATAL] a router-wide layer without a deferred form after a deferred route");
  }
  impl_->layers.push_back(std::move(layer.sync));
  impl_->deferred_layers.push_back(std::move(layer.deferred));
  impl_->Rewrap();
  return *this;
}

Router::Match Router::Resolve(Request& request) const {
  const Impl& im = *impl_;
  const std::string& path = request.path();
  // The third value marks the router's own answers as non-blocking, so the Use() layers around
  // them may run on an I/O thread.
  if (!IsCleanPath(path)) return {&im.clean_redirect, nullptr, true};
  SplitPath split(request.raw_path());
  Hit hit = Find(im.root, split.segments(), 0, request.method());
  bool exact = hit.route != nullptr && (!hit.route->subtree || hit.subtree_root);
  // Even a route already found gives way here if it is a broader subtree: with "GET /" and "GET
  // /download/", a GET for "/download" first hits "/", then the retry with an empty last segment
  // hits "/download/" at its root and redirects. The retry also checks the method, so a POST is
  // not redirected to a GET-only subtree.
  if (!exact && path.back() != '/') {
    split.PushEmpty();
    Hit with_slash = Find(im.root, split.segments(), 0, request.method());
    // Restores the request's real segments, which Collect() and the wildcard values below rely on.
    split.Pop();
    if (with_slash.route != nullptr && with_slash.subtree_root) {
      return {&im.slash_redirect, nullptr, true};
    }
  }
  if (hit.route == nullptr) {
    std::set<std::string> allowed;
    Collect(im.root, split.segments(), 0, allowed);
    return {allowed.empty() ? &im.not_found : &im.not_allowed, nullptr, true};
  }
  const Route& route = *hit.route;
  request.SetValue(std::string(kMatchedRouteKey), route.path);
  const Segments segs = split.segments();
  // Each pattern segment consumed one request segment, so index k fits both lists; a subtree match
  // may leave further request segments unused. For "/v1/certificates/{certificate_id}" and
  // "/v1/certificates/a%2Fb", k = 2 stores "a/b". The value is copied because the views end with
  // split.
  for (size_t k = 0; k < route.segments.size(); ++k) {
    if (route.segments[k].wildcard) {
      request.SetPathValue(route.segments[k].text, std::string(segs[k]));
    }
  }
  return {.handler = &route.full,
          .deferred = route.deferred_full ? &route.deferred_full : nullptr,
          .non_blocking = route.non_blocking,
          .max_body_bytes = route.max_body_bytes,
          .read_body_first = route.read_body_first,
          .deferred_body = route.deferred_body};
}

void Router::Serve(Request& request, Response& response) const {
  // Calls the plain form even for a deferred route, and does not apply the body settings in the
  // Match.
  Match m = Resolve(request);
  (*m.handler)(request, response);
}

Handler Router::AsHandler() const {
  // Captures the address of the Router itself, not of its Impl, so the router must neither be
  // moved nor destroyed while the handler is in use.
  return [this](Request& request, Response& response) { Serve(request, response); };
}

}  // namespace orva::platform::http
