// A stand-in of the full-page scanner's local service for tests: the HTTP
// session API and the event WebSocket on two loopback ports. It answers like
// a willing scanner (one session at a time; 201, 204, 200, 202, and a
// document with a white front image), pushes PLATFORM_STATUS_CHANGED after
// each WebSocket connection, follows the rules a test adds, and records every
// request and every close frame it receives.
//
//   testing::FakeAcuant fake;
//   fake.On("PUT", "/settings/auto-trigger/false", {.Events = {{kEventDocumentInserted, ""}}});
//   fake.On("POST", "/document/trigger?unknown=false", {.Status = 202, .Events = {{kEventDocumentComplete, ""}}});
//   ... driver::AcuantClient c("127.0.0.1", fake.httpPort(), fake.wsPort(), log);
//   fake.Requests()   // {"POST /sentinel/v1/session/<guid>", ...}
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestova::driver::testing {

struct FakeAcuantReply {
  std::optional<int> Status;   // none: the default answer's status
  std::optional<std::string> Body;
  // Pushed on every open WebSocket after the answer went out.
  std::vector<std::pair<std::int64_t, std::string>> Events;
  bool Once = false;  // the rule is used for one request only
  bool Hang = false;  // the answer never comes (until the fake stops)
};

struct FakeAcuantRequest {
  std::string Method;
  std::string Target;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Line() const { return Method + " " + Target; }
};

class FakeAcuant {
 public:
  FakeAcuant();
  ~FakeAcuant();
  FakeAcuant(const FakeAcuant&) = delete;
  FakeAcuant& operator=(const FakeAcuant&) = delete;

  int httpPort() const;
  int wsPort() const;

  // A rule for requests of `method` whose target ends with `suffix`; the
  // latest matching rule wins.
  void On(std::string method, std::string suffix, FakeAcuantReply reply);
  // Pushes one event (or a raw text) on every open WebSocket.
  void Push(std::int64_t eventType, std::string data = "");
  void PushRaw(std::string text);
  // Closes every open WebSocket from the service's side.
  void DropWebSockets();

  std::vector<FakeAcuantRequest> RequestLog() const;
  std::vector<std::string> Requests() const;   // "METHOD target"
  std::vector<int> CloseCodes() const;          // of the client's close frames, in order
  std::vector<std::string> CloseReasons() const;
  std::vector<std::vector<std::pair<std::string, std::string>>> HandshakeHeaders() const;
  int WebSocketsOpened() const;
  int WebSocketsOpen() const;
  // The sessions open now.
  std::vector<std::string> Sessions() const;

  // The document answered by GET .../document and its white front image.
  static std::string DefaultDocument();
  static std::string WhiteFrontImage();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestova::driver::testing
