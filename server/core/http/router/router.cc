/*
 * Keeps the routes in one tree of path segments per HTTP method and runs each request through the
 * handler chain of the route it matches. Add builds the trees and gives every route its own chain:
 * global middleware, then group guards, then the route's steps. ServeHTTP splits the target, asks
 * Find for a route and starts its chain, or else sends a redirect or runs the no-route chain. The
 * body and inline questions are answered from the header through the same lookup. Serving reads
 * all this without a lock, so registration has to be finished first.
 */
#include "server/core/http/router/router.h"

#include <map>

#include "lib/format.h"
#include "lib/text.h"
#include "server/core/transport/listener/http_handler.h"

namespace kestova::server {

namespace http = boost::beast::http;

// One segment level of a method's route tree.
struct HTTPRouter::Node {
  // Keys are compared with the path as sent, still percent-encoded. std::less<> lets a string_view
  // be looked up without building a string.
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  std::unique_ptr<Node> param;     // ":name"
  std::unique_ptr<Node> catchAll;  // "*name", always a leaf
  // Owned by the router's routes_; null on a node that only leads to longer paths.
  const Route* route = nullptr;
};

struct HTTPRouter::Route {
  std::string pattern;
  std::vector<std::string> paramNames;  // in path order
  HandlerChain chain;
  // Zero or less means the default limit.
  std::int64_t maxBody = 0;
  bool answersInline = false;
};

struct HTTPRouter::Match {
  const Route* route = nullptr;
  // Entry i belongs to the route's paramNames[i].
  std::vector<std::string> rawValues;  // still encoded, in path order
};

namespace {

// Segments of a path after its leading "/": "/a/b/" gives "a", "b", "".
struct Segment {
  std::size_t start;  // offset in the path
  std::string_view text;
};

// "/" gives no segments and so means the tree's root. A trailing "/" gives a last empty segment,
// which makes "/a" and "/a/" different routes.
std::vector<Segment> SplitSegments(std::string_view path) {
  std::vector<Segment> out;
  if (path.empty() || path == "/") return out;
  std::size_t i = path.front() == '/' ? 1 : 0;
  for (;;) {
    std::size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) {
      out.push_back({i, path.substr(i)});
      return out;
    }
    out.push_back({i, path.substr(i, slash - i)});
    i = slash + 1;
  }
}

}  // namespace

// "/api" joined with "/users/" gives "/api/users/", and "/api" with "/" gives "/api/". An empty
// path returns the prefix as it is.
std::string JoinRoutePath(std::string_view prefix, std::string_view path) {
  if (path.empty()) return std::string(prefix.empty() ? "/" : prefix);
  std::string joined(prefix);
  if (joined.empty() || joined.back() != '/') joined += '/';
  joined += path.front() == '/' ? path.substr(1) : path;
  // Clean doubled separators but keep a trailing "/" of the route path.
  std::string out;
  for (char c : joined) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  if (out.empty() || out.front() != '/') out.insert(out.begin(), '/');
  return out;
}

std::string ClientIPFromPeer(std::string_view peer) {
  if (!peer.empty() && peer.front() == '[') {
    std::size_t close = peer.find(']');
    if (close != std::string_view::npos) return std::string(peer.substr(1, close - 1));
  }
  std::size_t colon = peer.rfind(':');
  if (colon != std::string_view::npos && peer.find(':') == colon) return std::string(peer.substr(0, colon));
  return std::string(peer);
}

lib::Status RouteGroup::Handle(std::string_view method, std::string_view path, HandlerChain steps,
                               std::int64_t max_body) {
  // Guards go in front of the steps, so they run before them; Add then puts the global middleware
  // ahead of both.
  HandlerChain chain = guards_;
  for (auto& s : steps) chain.push_back(std::move(s));
  return router_->Add(method, JoinRoutePath(prefix_, path), std::move(chain), max_body);
}

// A nested group starts with its parent's guards. It holds a plain pointer to the router, so it
// must not outlive it.
RouteGroup RouteGroup::Group(std::string_view prefix, HandlerChain guards) const {
  HandlerChain all = guards_;
  for (auto& g : guards) all.push_back(std::move(g));
  return RouteGroup(router_, JoinRoutePath(prefix_, prefix), std::move(all));
}

HTTPRouter::HTTPRouter(RequestEnv env) : env_(env) {}
HTTPRouter::~HTTPRouter() = default;

void HTTPRouter::Use(HandlerFunc middleware) {
  global_.push_back(std::move(middleware));
  // Rebuilds the no-route chain so that it includes the new middleware. Routes added earlier keep
  // the chain they were given, so Use has to come before the routes it should cover.
  NoRoute(no_route_);
}

void HTTPRouter::NoRoute(HandlerFunc handler) {
  no_route_ = std::move(handler);
  no_route_chain_ = global_;
  // Without a handler the chain holds the middleware alone.
  if (no_route_) no_route_chain_.push_back(no_route_);
}

lib::Status HTTPRouter::Handle(std::string_view method, std::string_view path, HandlerChain steps,
                               std::int64_t max_body) {
  return Add(method, JoinRoutePath("/", path), std::move(steps), max_body);
}

RouteGroup HTTPRouter::Group(std::string_view prefix, HandlerChain guards) {
  return RouteGroup(this, JoinRoutePath("/", prefix), std::move(guards));
}

// On an error the new route is dropped. Nodes made on the way stay in the tree, but without a
// route they match nothing.
lib::Status HTTPRouter::Add(std::string_view method, const std::string& path, HandlerChain steps,
                            std::int64_t max_body) {
  auto route = std::make_unique<Route>();
  route->pattern = path;
  route->maxBody = max_body;
  route->chain = global_;
  for (auto& s : steps) route->chain.push_back(std::move(s));

  Node* tree = nullptr;
  for (auto& [m, root] : trees_) {
    if (m == method) tree = root.get();
  }
  if (tree == nullptr) {
    trees_.emplace_back(std::string(method), std::make_unique<Node>());
    tree = trees_.back().second.get();
  }

  Node* node = tree;
  std::vector<Segment> segs = SplitSegments(path);
  for (std::size_t i = 0; i < segs.size(); ++i) {
    std::string_view s = segs[i].text;
    if (!s.empty() && (s.front() == ':' || s.front() == '*')) {
      std::string name(s.substr(1));
      if (name.empty()) return lib::Errorf("route %s %s: parameter without a name", method, path);
      // Names belong to the route and not to the node, so "/a/:id" and "/a/:name/x" can share a
      // node, while "/a/:id" and "/a/:name" conflict.
      route->paramNames.push_back(name);
      if (s.front() == '*') {
        if (i + 1 != segs.size()) return lib::Errorf("route %s %s: \"*%s\" must end the path", method, path, name);
        if (!node->catchAll) node->catchAll = std::make_unique<Node>();
        node = node->catchAll.get();
        break;
      }
      if (!node->param) node->param = std::make_unique<Node>();
      node = node->param.get();
      continue;
    }
    auto it = node->statics.find(s);
    if (it == node->statics.end()) it = node->statics.emplace(std::string(s), std::make_unique<Node>()).first;
    node = it->second.get();
  }
  if (node->route != nullptr) {
    return lib::Errorf("route %s %s conflicts with %s", method, path, node->route->pattern);
  }
  // The node keeps a plain pointer, which stays valid when routes_ grows because the vector moves
  // only the unique_ptrs.
  node->route = route.get();
  routes_.push_back(std::move(route));
  return {};
}

namespace {

template <class NodeT, class RouteT>
bool MatchIn(const NodeT* node, std::string_view path, const std::vector<Segment>& segs, std::size_t i,
             std::vector<std::string>& values, const RouteT*& route) {
  if (i == segs.size()) {
    if (node->route == nullptr) return false;
    route = node->route;
    return true;
  }
  const Segment& seg = segs[i];
  // A fixed segment is tried before a parameter, and a parameter before a catch-all, with a step
  // back on failure. Given "/a/b/c" and "/a/:x/d", the path "/a/b/d" first follows "b", finds no
  // "d" there, and then matches with x = "b".
  if (auto it = node->statics.find(seg.text); it != node->statics.end()) {
    if (MatchIn(it->second.get(), path, segs, i + 1, values, route)) return true;
  }
  if (node->param && !seg.text.empty()) {
    values.emplace_back(seg.text);
    if (MatchIn(node->param.get(), path, segs, i + 1, values, route)) return true;
    // A failed branch must leave the values as it found them, or they would no longer line up with
    // the names.
    values.pop_back();
  }
  if (node->catchAll && node->catchAll->route != nullptr) {
    // The rest of the path with its leading "/".
    values.emplace_back(path.substr(seg.start - 1));
    route = node->catchAll->route;
    return true;
  }
  return false;
}

}  // namespace

bool HTTPRouter::Find(std::string_view method, std::string_view raw_path, Match& m) const {
  const Node* tree = nullptr;
  for (const auto& [name, root] : trees_) {
    if (name == method) tree = root.get();
  }
  if (tree == nullptr || raw_path.empty() || raw_path.front() != '/') return false;
  std::vector<Segment> segs = SplitSegments(raw_path);
  // The route is set only on success, so a failed search leaves a fresh Match with a null route.
  m.rawValues.clear();
  const Route* route = nullptr;
  if (!MatchIn(tree, raw_path, segs, 0, m.rawValues, route)) return false;
  m.route = route;
  return true;
}

namespace {

// The path and query of a request target; an absolute-form target loses its
// scheme and authority.
void SplitTarget(std::string_view target, std::string& path, std::string& query) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (lib::StartsWith(target, scheme)) {
      std::string_view rest = target.substr(scheme.size());
      std::size_t slash = rest.find_first_of("/?");
      target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
      break;
    }
  }
  std::size_t q = target.find('?');
  path = std::string(target.substr(0, q));
  query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  if (path.empty() && q != std::string_view::npos) path.assign(1, '/');
}

}  // namespace

void HTTPRouter::ServeHTTP(HTTPRequest& req, HTTPResponse& res, HTTPConnection& conn) {
  std::string raw_path, raw_query;
  SplitTarget(std::string_view(req.target().data(), req.target().size()), raw_path, raw_query);
  const std::string_view method(req.method_string().data(), req.method_string().size());

  Match m;
  const HandlerChain* chain = &no_route_chain_;
  // The path is matched while still encoded, so a "%2F" inside a segment does not split it.
  if (Find(method, raw_path, m)) {
    chain = &m.route->chain;
  } else if (method != "CONNECT" && raw_path != "/" && !raw_path.empty()) {
    // Trailing-slash redirect, sent by the router itself before any middleware.
    std::string other = raw_path.back() == '/' ? raw_path.substr(0, raw_path.size() - 1) : raw_path + "/";
    // A second Match keeps m empty, so when no redirect is sent the no-route chain runs without
    // parameters.
    Match tsr;
    if (Find(method, other, tsr)) {
      std::string location = other;
      if (!raw_query.empty()) location += "?" + raw_query;
      // 307 makes the client repeat the same method and body, which a 301 does not promise for a
      // POST.
      res.result(method == "GET" ? http::status::moved_permanently : http::status::temporary_redirect);
      res.set(http::field::location, location);
      if (method == "GET" || method == "HEAD") {
        res.set(http::field::content_type, "text/html; charset=utf-8");
        const char* text = method == "GET" ? "Moved Permanently" : "Temporary Redirect";
        // The location repeats the requested path: escaped, it cannot add markup.
        res.body() = lib::Sprintf("<a href=\"%s\">%s</a>.\n\n", lib::HTMLEscape(location), text);
      }
      return;
    }
  }

  Request::Native native{req, res, conn};
  // The matched values are copies, so moving the path out does not disturb them.
  Request r(native, env_, std::move(raw_path), std::move(raw_query));
  if (m.route != nullptr) {
    std::vector<std::pair<std::string, std::string>> params;
    for (std::size_t i = 0; i < m.route->paramNames.size() && i < m.rawValues.size(); ++i) {
      // Decoded only after matching: "a%2Fb" reaches the handler as "a/b". A value that can't be
      // decoded is passed on as it was sent.
      auto decoded = PathUnescape(m.rawValues[i]);
      params.emplace_back(m.route->paramNames[i], decoded ? std::move(*decoded) : m.rawValues[i]);
    }
    r.SetParams(std::move(params));
  }
  Response w(native);
  // Passed by address: the chain stays in the router and must not change while the request runs.
  r.SetChain(chain);
  r.Next(w);
}

// Uses the same split and search as ServeHTTP, so the answers below are about the route that will
// handle the request. A path that would only be redirected has none.
const HTTPRouter::Route* HTTPRouter::RouteOf(const HTTPRequest& header) const {
  std::string raw_path, raw_query;
  SplitTarget(std::string_view(header.target().data(), header.target().size()), raw_path, raw_query);
  Match m;
  const std::string_view method(header.method_string().data(), header.method_string().size());
  return Find(method, raw_path, m) ? m.route : nullptr;
}

std::uint64_t HTTPRouter::BodyLimit(const HTTPRequest& header) const {
  const Route* route = RouteOf(header);
  if (route != nullptr && route->maxBody > 0) return static_cast<std::uint64_t>(route->maxBody);
  return kDefaultBodyLimit;
}

bool HTTPRouter::StreamsBody(const HTTPRequest& header) const {
  const Route* route = RouteOf(header);
  // Compared as signed numbers, since a negative limit would turn into a huge unsigned one.
  return route != nullptr && route->maxBody > static_cast<std::int64_t>(kBodyReadAhead);
}

bool HTTPRouter::AnswersInline(const HTTPRequest& header) const {
  const Route* route = RouteOf(header);
  return route != nullptr && route->answersInline;
}

lib::Status HTTPRouter::AnswerInline(std::string_view method, std::string_view path) {
  Match m;
  const std::string joined = JoinRoutePath("/", path);
  // Find treats the path like a request, so "/users/x" would also hit "/users/:id". Comparing the
  // pattern makes sure that the named route itself is meant.
  if (!Find(method, joined, m) || m.route->pattern != joined) {
    return lib::Errorf("no route %s %s to answer inline", method, joined);
  }
  // Routes are read-only once serving starts; this runs while they are built.
  const_cast<Route*>(m.route)->answersInline = true;
  return {};
}

}  // namespace kestova::server
