// The client of the full-page scanner's local service: its HTTP session API
// (five calls) and the WebSocket on which it pushes scanner events, with four
// waits that read events until the scanner reaches a state.
//
//   driver::AcuantClient c("localhost", 10300, 10301, log);
//   auto s = c.CreateSession(ctx);                 // POST /sentinel/v1/session/<guid>
//   if (auto st = c.ConnectWebSocket(); !st.ok()) ...
//   if (auto st = c.WaitForPlatformReady(ctx, std::chrono::seconds(10)); !st.ok()) ...
//   auto r = c.WaitForDocumentComplete(ctx, std::chrono::seconds(60));   // r->Complete or r->FlipRequired
//   c.CloseWebSocket();                            // from any task: a blocked wait fails
//
// One task uses a client for its calls and waits; CloseWebSocket,
// IsWebSocketClosing and getWebSocketConn may come from any task (they take
// wsMutex). The connection itself lives in acuant.cc, away from this header.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/context.h"
#include "lib/error.h"
#include "lib/time.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::driver {

// Event codes pushed by the service.
inline constexpr std::int64_t kEventHeartbeat = 0x0000;
inline constexpr std::int64_t kEventPlatformStatusChanged = 0x0001;
inline constexpr std::int64_t kEventPlatformError = 0x0004;
inline constexpr std::int64_t kEventDocumentComplete = 0x0400;
inline constexpr std::int64_t kEventDocumentError = 0x0800;
inline constexpr std::int64_t kEventTransactionNew = 0x1000;
inline constexpr std::int64_t kEventTransactionComplete = 0x2000;
inline constexpr std::int64_t kEventDocumentInserted = 0x4000;
inline constexpr std::int64_t kEventDocumentRemoved = 0x8000;
inline constexpr std::int64_t kEventDocumentMayBeRemoved = 0x10000;
inline constexpr std::int64_t kEventDocumentFlip = 0x20000000;
inline constexpr std::int64_t kEventFirstSideClassified = 0x40000000;

// The log name of an event code; "UNKNOWN" outside the table.
std::string_view eventTypeName(std::int64_t code);

// One WebSocket message: {"eventType": integer, "data": text (may be absent)}.
struct AcuantEvent {
  std::int64_t EventType = 0;
  std::string Data;
};
// Decodes one message; an error for anything but an object whose
// "eventType" is an integer and whose "data", when present, is a text.
lib::Result<AcuantEvent> ParseAcuantEvent(std::string_view text);

struct AcuantSession {
  std::string GUID;
};

// Exactly one is set by a successful WaitForDocumentComplete.
struct ScanResult {
  bool Complete = false;
  bool FlipRequired = false;
};

// The largest document GetDocumentRaw reads: what the server takes in one
// message, less room for the rest of the request.
inline constexpr std::uint64_t kMaxDocumentBytes = (std::uint64_t{20} << 20) - (std::uint64_t{64} << 10);

struct AcuantClientOptions {
  lib::Duration RequestTimeout = std::chrono::seconds(30);   // per request, body included
  lib::Duration HandshakeTimeout = std::chrono::seconds(10);
  std::uint64_t MaxMessageBytes = 10485760;                 // incoming WebSocket message
  std::uint64_t MaxDocumentBytes = kMaxDocumentBytes;
  const lib::Clock* Clock = &lib::SystemClock();             // the waits' timers
};

class AcuantClient {
 public:
  AcuantClient(std::string host, int httpPort, int wsPort, logging::Logger* log, AcuantClientOptions opts = {});
  ~AcuantClient();
  AcuantClient(const AcuantClient&) = delete;
  AcuantClient& operator=(const AcuantClient&) = delete;

  std::string baseURL() const;
  std::string wsURL() const;

  lib::Result<AcuantSession> CreateSession(const lib::ContextPtr& ctx);
  lib::Status DeleteSession(const lib::ContextPtr& ctx, const std::string& guid);
  lib::Status SetAutoTrigger(const lib::ContextPtr& ctx, const std::string& guid, bool enabled);
  lib::Status TriggerDocument(const lib::ContextPtr& ctx, const std::string& guid);
  lib::Result<std::string> GetDocumentRaw(const lib::ContextPtr& ctx, const std::string& guid);
  std::string sessionToken() const;

  lib::Status ConnectWebSocket();
  void CloseWebSocket();
  bool IsWebSocketClosing() const;

  // A time-out of zero or less: no limit.
  lib::Status WaitForPlatformReady(const lib::ContextPtr& ctx, lib::Duration timeout);
  lib::Status WaitForDocumentInserted(const lib::ContextPtr& ctx, lib::Duration timeout);
  lib::Result<ScanResult> WaitForDocumentComplete(const lib::ContextPtr& ctx, lib::Duration timeout);
  lib::Status WaitForDocumentRemoved(const lib::ContextPtr& ctx, lib::Duration timeout);

  struct Conn;  // acuant.cc

 private:
  struct Answer {
    long Status = 0;
    std::string Body;
  };
  enum class BodyLimit { kAll, kDocument };
  lib::Result<Answer> Send(const lib::ContextPtr& ctx, const char* method, const std::string& url,
                           BodyLimit limit, std::string* transportError);
  std::shared_ptr<Conn> getWebSocketConn() const;
  enum class WaitKind { kPlatformReady, kInserted, kComplete, kRemoved };
  lib::Result<ScanResult> Wait(const lib::ContextPtr& ctx, lib::Duration timeout, WaitKind kind);
  void closeLocked(std::uint16_t code, const char* reason);

  const std::string host_;
  const int httpPort_;
  const int wsPort_;
  logging::Logger* log_;
  const AcuantClientOptions opts_;

  mutable std::mutex wsMutex_;
  std::shared_ptr<Conn> wsConn_;  // guarded by wsMutex_
  bool wsClosing_ = false;        // guarded by wsMutex_

  mutable std::mutex tokenMu_;
  std::string sessionToken_;  // guarded by tokenMu_
};

}  // namespace kestova::driver
