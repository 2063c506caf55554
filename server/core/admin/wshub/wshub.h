// The administrator WebSocket hub: open administrator pages keep one
// WebSocket at "/ws", and components anywhere in the server tell them that
// something changed by posting a notification, which never blocks the poster.
//
//   auto hub = server::initWebSocketHub({.logger = log});     // its loop runs
//   hub->Post({"badge_refresh"});                              // dropped when 256 wait
//   handlers.Register("apiWebSocketGET", server::apiWebSocketGET([hub] { return hub; }));
//   hub->Stop();                                               // disconnects every page
//
// The loop passes each notification, as one JSON text {"type","data"}, to
// every page's queue (256; a page whose queue is full is disconnected), lets
// each type through at 5 per second with bursts of 10, and drops pages that
// have shown no sign of life for longer than the inactivity threshold.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "lib/error.h"
#include "lib/json.h"
#include "lib/time.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server {

class Request;
class Response;
using HandlerFunc = std::function<void(Request&, Response&)>;

namespace wshub_internal {
class HubCore;
}

struct WSNotification {
  std::string Type;
  json::Value Data{};  // null: none ("data" is left out)

  // {"type":T,"data":D}
  lib::Result<std::string> ToJSON() const;
};

struct WSHubOptions {
  // Period of each page's ping and of the stale check; 30 s when unset.
  std::function<lib::Duration()> pingInterval{};
  // A page silent for longer is disconnected; 2 min when unset.
  std::function<lib::Duration()> inactivityThreshold{};
  // Deadline of each notification write and each ping; 10 s when unset.
  std::function<lib::Duration()> writeDeadline{};
  const lib::Clock* clock = nullptr;  // the system clock when null; must outlive the hub
  logging::Logger* logger = nullptr;  // may be null
};

// A token bucket per notification type.
class WSRateLimiter {
 public:
  WSRateLimiter(double rate, double burst, const lib::Clock& clock);
  // Whether a notification of this type may pass (taking a token).
  bool checkAndIncrement(const std::string& type);

 private:
  const double rate_;
  const double burst_;
  const lib::Clock& clock_;
  std::mutex mu_;  // guards the maps
  std::map<std::string, double, std::less<>> tokens_;
  std::map<std::string, lib::Time, std::less<>> lastRefill_;
};

class WSHub {
 public:
  static constexpr std::size_t kBroadcastCapacity = 256;
  static constexpr std::size_t kClientQueueCapacity = 256;
  static constexpr double kRate = 5;
  static constexpr double kBurst = 10;
  // Messages from pages longer than this end the connection (close 1009).
  static constexpr std::size_t kMaxMessageSize = 32768;

  explicit WSHub(WSHubOptions opts);
  // Stops the hub.
  ~WSHub();
  WSHub(const WSHub&) = delete;
  WSHub& operator=(const WSHub&) = delete;

  // Starts the loop on a background task (once).
  void Start();
  // Ends the loop and disconnects every page, waiting at most 5 s; a second
  // call returns at once.
  void Stop();
  // Offers the notification to the broadcast queue without waiting; a full
  // queue drops it with a warning.
  void Post(WSNotification n);

  // Notifications waiting in the broadcast queue, and connected pages.
  std::size_t Queued() const;
  std::size_t ClientCount() const;

  wshub_internal::HubCore& core() const { return *core_; }

 private:
  std::shared_ptr<wshub_internal::HubCore> core_;
};

// Builds the hub and starts its loop.
std::shared_ptr<WSHub> initWebSocketHub(WSHubOptions opts);

// GET "/ws" behind the login check: accepts the WebSocket upgrade (no
// subprotocol, no compression; a foreign Origin gets 403) and hands the page
// to the hub that `hub` gives at that moment.
HandlerFunc apiWebSocketGET(std::function<std::shared_ptr<WSHub>()> hub);

}  // namespace kestova::server
