// A support portal for tests: a WebSocket server over TLS on a loopback
// port that takes tunnel connections, keeps what their handshakes carried
// and the messages they sent, and sends messages or closes at a test's will.
//
//   FakePortal portal(certPEM, keyPEM);
//   ASSERT_TRUE(portal.ok());
//   ASSERT_TRUE(portal.WaitConnections(1));
//   portal.Send(R"({"type":"ping","requestId":"p1"})");
//   ASSERT_TRUE(portal.WaitMessages(1));
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestova::server::tunnel::testing {

// What one connection's opening handshake carried.
struct PortalHandshake {
  std::string target;
  std::string authorization;
  std::string protocol;  // "Sec-WebSocket-Protocol", "" when none
};

class FakePortal {
 public:
  FakePortal(const std::string& cert_pem, const std::string& key_pem);
  ~FakePortal();
  FakePortal(const FakePortal&) = delete;
  FakePortal& operator=(const FakePortal&) = delete;

  bool ok() const { return port_ != 0; }
  int port() const { return port_; }
  // "wss://127.0.0.1:<port>".
  std::string URL() const;

  // Waits until `n` connections have opened.
  bool WaitConnections(std::size_t n);
  std::vector<PortalHandshake> Handshakes() const;
  // Sends a text message on the newest connection.
  void Send(const std::string& text);
  // Closes the newest connection with a closing handshake.
  void Close();
  // Waits until `n` messages have arrived, over every connection.
  bool WaitMessages(std::size_t n);
  std::vector<std::string> Messages() const;
  // The close codes the client sent, one per closed connection that got one.
  std::vector<std::uint16_t> CloseCodes() const;
  // Waits until `n` connections have ended.
  bool WaitEnded(std::size_t n);
  // While held, upgrade requests wait unanswered; Release answers them.
  void HoldHandshakes();
  void ReleaseHandshakes();
  // Waits until `n` upgrade requests are held.
  bool WaitHeld(std::size_t n);
  // The client's port of the newest connection, 0 before the first.
  int ClientPort() const;
  // The connection that gets the next message reads no more after it, so
  // a client that stops sending goes unnoticed and the connection can still
  // send; it stays open until CloseKeptOpen.
  void StopReadingAfterTheNextMessage();
  void CloseKeptOpen();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace kestova::server::tunnel::testing
