// The update-feed check of the administrator pages: with an update channel
// configured ("release", "rc" or "beta") the server fetches that channel's
// latest.json from the installation's update feed and hands its object on
// unread; without one it reports that automatic updates are disabled.
//
//   updates::Options o;
//   o.config = &srv.Config;                  // the channel and the time-out
//   o.endpoint = "https://updates.example";  // the installation's feed
//   auto u = std::make_shared<updates::Updates>(std::move(o));
//   for (auto& [name, h] : u->Handlers()) handlers.Register(name, h);
//
// Every outcome is a 200 reply; the cause of a failed fetch goes only to the
// log line, with the URL. Nothing is kept between requests.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/error.h"
#include "lib/json.h"
#include "lib/time.h"
#include "server/core/http/router/http.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server {

struct tConfig;

namespace updates {

// The feed's path of a channel; "" for any other text.
std::string_view ChannelPath(std::string_view channel);

struct FetchOptions {
  lib::Duration timeout = std::chrono::seconds(10);  // the whole request
  std::string rootsPEM;                              // trusted roots; "": the system's
};

// GET of `url`: the body decoded as one JSON object (null gives null).
// Errors: "HTTP request failed: %w", "unexpected status code: %d", "failed
// to read response: %w", "failed to parse JSON: %w".
lib::Result<json::Value> fetchLatestJSON(const std::string& url, const FetchOptions& opts);

struct Options {
  const tConfig* config = nullptr;  // none: no channel
  // The feed's scheme and host ("https://host"); "": none configured.
  std::string endpoint;
  // Trusted roots of the feed's certificate in place of the system's (tests).
  std::string rootsPEM;
  logging::Logger* logger = nullptr;  // none: nothing is logged
};

class Updates {
 public:
  explicit Updates(Options opts);

  // The route handlers under their names in the route table.
  std::vector<std::pair<std::string, HandlerFunc>> Handlers();

  void apiUpdatesCheckGET(Request& req, Response& res);

 private:
  // The channel's URL on the feed. Errors: "update feed endpoint is not
  // configured", "update feed endpoint must be an https address".
  lib::Result<std::string> ChannelURL(std::string_view channel) const;

  Options o_;
};

}  // namespace updates
}  // namespace kestova::server
