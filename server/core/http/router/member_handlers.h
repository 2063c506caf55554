// Handlers that are the member functions of one shared route object, by
// the names the route table gives them:
//
//   auto routes = std::make_shared<const ThingRoutes>(opts);
//   return server::MemberHandlers(routes, {{"apiThingGET", &ThingRoutes::Get}, {"apiThingPUT", &ThingRoutes::Put}});
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "server/core/http/router/http.h"

namespace kestova::server {

template <class T>
using MemberHandler = void (T::*)(Request&, Response&) const;

template <class T>
std::vector<std::pair<std::string, HandlerFunc>> MemberHandlers(
    std::shared_ptr<const T> routes, std::initializer_list<std::pair<const char*, MemberHandler<T>>> members) {
  std::vector<std::pair<std::string, HandlerFunc>> out;
  for (const auto& [name, fn] : members) {
    out.emplace_back(name, [routes, fn = fn](Request& req, Response& res) { ((*routes).*fn)(req, res); });
  }
  return out;
}

}  // namespace kestova::server
