// The remote-support tunnel: an outgoing WebSocket connection to the support
// portal named in the support token, over which the portal's HTTP requests
// are replayed against the server's own listener on the loopback address.
//
//   tunnel::Options o;
//   o.config = &cfg;  o.logger = log;  o.serverCertificates = [&] { return pems(); };
//   tunnel::RemoteSupport support(std::move(o));
//   if (auto st = support.Init(token); !st.ok()) log->Warnf("...: %v", st);
//   support.Stop();    // the current client, if any, stops and is forgotten
//
// The token is the standard Base64 of {"serverUrl","clientId",...}; only
// "https://" and "wss://" portals are taken. The token is the credential
// that goes whole into the handshake's "Authorization: Bearer" header and
// never into a log line; neither do header values or bodies.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/context.h"
#include "lib/error.h"
#include "lib/record.h"
#include "lib/task_group.h"
#include "lib/time.h"
#include "lib/worker_pool.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server {

struct tConfig;

namespace tunnel {

struct SupportToken {
  std::string serverUrl;
  std::string clientId;
  static const lib::RecordInfo& Describe();
};

// "error decoding base64: %w", "error parsing JSON: %w", "serverUrl in token
// is empty", "clientId in token is empty", "serverUrl in token must use
// https or wss".
lib::Result<SupportToken> decodeSupportToken(std::string_view token);

// The one message record of the tunnel, in both directions.
struct WSMessage {
  std::string Type;
  std::string RequestID;
  std::string Method;
  std::string Path;
  std::map<std::string, std::string> Headers;
  lib::Bytes Body;
  std::int64_t Status = 0;
  std::string Error;
  static const lib::RecordInfo& Describe();
};

// One message from the portal: a JSON object ("body" in standard Base64,
// header values texts).
lib::Result<WSMessage> ParseWSMessage(std::string_view data);
// The JSON object, in the table's key order, and a line feed.
std::string EncodeWSMessage(const WSMessage& msg);

// "content-type" -> "Content-Type"; a name with a byte that is no token
// character stays as it is.
std::string CanonicalHeaderName(std::string_view name);

// The largest message taken from the portal, the largest reply body sent
// back and the number of replays that run at once.
inline constexpr std::size_t kMaxIncomingMessage = 32768;
inline constexpr std::uint64_t kMaxReplyBody = 16777216;
inline constexpr std::size_t kMaxReplays = 8;

struct Options {
  const tConfig* config = nullptr;     // settings and the listener; must outlive every client
  logging::Logger* logger = nullptr;   // null: no log lines
  // The PEM certificates the listener serves ("grpcServerCerts"); their
  // leaves are the only ones a replay over TLS accepts.
  std::function<std::vector<std::string>()> serverCertificates;
};

class RemoteSupportClient;

// The process's slot of the current client behind the remote-support lock,
// which is always taken before a client's own lock.
class RemoteSupport {
 public:
  explicit RemoteSupport(Options opts);
  // Stops the current client and waits for every client's tasks.
  ~RemoteSupport();
  RemoteSupport(const RemoteSupport&) = delete;
  RemoteSupport& operator=(const RemoteSupport&) = delete;

  // Stops the current client; for a non-empty token decodes it, makes a new
  // client current and starts its connect loop. Returns before the first
  // connection attempt.
  lib::Status Init(const std::string& token);
  // Stops the current client and empties the slot.
  void Stop();
  std::shared_ptr<RemoteSupportClient> Current() const;

 private:
  Options opts_;
  mutable std::mutex mu_;  // the remote-support lock
  std::shared_ptr<RemoteSupportClient> current_;  // guarded by mu_
  lib::TaskGroup loops_;   // the connect loops, joined at the end
};

class RemoteSupportClient : public std::enable_shared_from_this<RemoteSupportClient> {
 public:
  RemoteSupportClient(std::string token, SupportToken decoded, const Options& opts);
  ~RemoteSupportClient();
  RemoteSupportClient(const RemoteSupportClient&) = delete;
  RemoteSupportClient& operator=(const RemoteSupportClient&) = delete;

  // The connect loop, until Stop; then it waits for its replays.
  void Start();
  // Raises the stop signal and closes the connection at once; waits for a
  // handshake in progress, not for the loop or the replays.
  void Stop();
  bool IsConnected() const;
  // The URL of the tunnel ("%s/ws/tunnel/%s").
  std::string TunnelURL() const;

 private:
  struct Conn;

  lib::Status connect();
  void handleMessages();
  void pingLoop(std::shared_ptr<Conn> conn, lib::ContextPtr done);
  void handleMessage(const std::string& data);
  void handleHTTPRequest(const WSMessage& msg);
  void sendPong(const std::string& request_id);
  void sendHTTPResponse(const std::string& request_id, int status, const std::map<std::string, std::string>* headers,
                        const std::string& error);
  void sendMessage(const WSMessage& msg);
  void clearConnection(const std::shared_ptr<Conn>& conn, bool drop);

  const std::string token_;
  const std::string serverURL_;
  const std::string clientID_;
  std::shared_ptr<Conn> conn_;  // guarded by mu_
  bool connected_ = false;      // guarded by mu_
  mutable std::shared_mutex mu_;
  lib::ContextPtr stop_;
  lib::CancelFunc raiseStop_;
  std::atomic<bool> stopped_{false};
  const lib::Duration reconnectDelay_;
  const lib::Duration httpTimeout_;  // the HTTP client's overall limit
  const Options opts_;
  lib::WorkerPool control_{1, "rs-control"};
  lib::WorkerPool replays_{kMaxReplays, "rs-replay"};
};

}  // namespace tunnel
}  // namespace kestova::server
