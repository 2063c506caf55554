// The administrator HTTP router behind the one port: routes by method and
// path pattern, groups with guards of their own, global middleware and one
// no-route handler.
//
//   HTTPRouter r(env);
//   r.Use(requestLog);                                   // global, for routes added from now on
//   r.Handle("GET", "/health", {apiHealthGET});
//   RouteGroup api = r.Group("/api/v1", {checkSession});
//   api.Handle("PUT", "/devices/*id", {ValidateJSONContentType(), apiDevicePUT}, 1024);
//   r.NoRoute(webPages);
//   serveLoopOptions.http = &r;                          // an HTTPHandler
//
// Patterns: fixed segments, ":name" (one segment) and "*name" (the rest of
// the path with its leading "/"); a fixed segment wins over a parameter at
// the same place. A path that misses a route only by a trailing slash is
// redirected (301 for GET, 307 otherwise) before any middleware runs; there
// are no other path corrections and no 405 replies. A route's chain is fixed
// when it is added: the global middleware added before it, its groups'
// guards (outer first), then its own steps. Built once, then read-only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"
#include "server/core/transport/listener/http_interface.h"
#include "server/core/http/router/http.h"

namespace kestova::server {

struct Request::Native {
  HTTPRequest& req;
  HTTPResponse& res;
  HTTPConnection& conn;
};

class HTTPRouter;

// A path prefix with guards, inside the router or another group.
class RouteGroup {
 public:
  RouteGroup(HTTPRouter* router, std::string prefix, HandlerChain guards)
      : router_(router), prefix_(std::move(prefix)), guards_(std::move(guards)) {}

  // `max_body`: the largest body the route accepts (its size guard's
  // limit), so that the front door reads uploads above its default.
  lib::Status Handle(std::string_view method, std::string_view path, HandlerChain steps, std::int64_t max_body = 0);
  RouteGroup Group(std::string_view prefix, HandlerChain guards) const;
  const std::string& prefix() const { return prefix_; }

 private:
  HTTPRouter* router_;
  std::string prefix_;
  HandlerChain guards_;
};

class HTTPRouter : public HTTPHandler {
 public:
  explicit HTTPRouter(RequestEnv env);
  ~HTTPRouter() override;

  void Use(HandlerFunc middleware);
  // "path" is joined to the root: "healthz" and "/healthz" are the same route.
  lib::Status Handle(std::string_view method, std::string_view path, HandlerChain steps, std::int64_t max_body = 0);
  RouteGroup Group(std::string_view prefix, HandlerChain guards);
  // The handler for requests that match no route, run after the global middleware.
  void NoRoute(HandlerFunc handler);
  // Marks an added route whose chain never blocks (no database, no file,
  // no outbound call beyond the request log), so that the front door
  // answers it on its I/O thread, however busy the workers are.
  lib::Status AnswerInline(std::string_view method, std::string_view path);

  void ServeHTTP(HTTPRequest& req, HTTPResponse& res, HTTPConnection& conn) override;
  std::uint64_t BodyLimit(const HTTPRequest& header) const override;
  // A route whose body may be longer than the front door reads ahead
  // (uploads) reads it itself, after its guards; other bodies are in by the
  // time the chain runs.
  bool StreamsBody(const HTTPRequest& header) const override;
  bool AnswersInline(const HTTPRequest& header) const override;

  const RequestEnv& env() const { return env_; }

 private:
  friend class RouteGroup;
  struct Node;
  struct Route;
  struct Match;
  lib::Status Add(std::string_view method, const std::string& path, HandlerChain chain, std::int64_t max_body);
  bool Find(std::string_view method, std::string_view raw_path, Match& m) const;
  const Route* RouteOf(const HTTPRequest& header) const;

  RequestEnv env_;
  HandlerChain global_;
  HandlerFunc no_route_;
  HandlerChain no_route_chain_;
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> trees_;  // one per method
  std::vector<std::unique_ptr<Route>> routes_;
};

// Joins a group prefix and a route path: "/api/v1" + "/config", "/" +
// "healthz"; a trailing "/" of `path` is kept.
std::string JoinRoutePath(std::string_view prefix, std::string_view path);

// The client address of a connection peer "ip:port" / "[v6]:port": the IP alone.
std::string ClientIPFromPeer(std::string_view peer);

}  // namespace kestova::server
