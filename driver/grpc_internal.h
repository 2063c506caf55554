// What grpc.cc and grpc_events.cc share inside the link.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <memory>

#include "driver/grpc.h"
#include "proto/Kestova-Server.grpc.pb.h"

namespace kestova::driver {

// One channel and its client. A disconnect marks it closed: later calls on
// it fail as on a closed transport.
struct GRPCLink::Conn {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<::DesktopDriver::Stub> stub;
  std::atomic<bool> closed{false};
};

// The error of a call on a closed connection.
lib::Error ClosedConnError();

// One Events stream on grpc++'s callback API. Its reactions only move
// messages and flags; the manager's task blocks in WaitOpened and Receive.
class EventsCall final : public grpc::ClientBidiReactor<::Event, ::Event> {
 public:
  // Starts the call; `conn` stays alive as long as the stream.
  explicit EventsCall(std::shared_ptr<GRPCLink::Conn> conn);
  // Cancels a call that has not ended and waits for its end.
  ~EventsCall() override;

  // Blocks until the server's initial metadata has come (true) or the call
  // ended before it (false, with its status).
  bool WaitOpened(grpc::Status* why);
  // Blocks for the next message; false at the stream's end, with its status.
  bool Receive(::Event* ev, grpc::Status* end);
  // Blocks until the message is written; false when it cannot be.
  bool Send(const ::Event& ev);
  // Half-closes the stream once (after a write in flight); never blocks.
  void CloseSend();
  void Cancel() { ctx_.TryCancel(); }

  void OnReadInitialMetadataDone(bool ok) override;
  void OnReadDone(bool ok) override;
  void OnWriteDone(bool ok) override;
  void OnWritesDoneDone(bool ok) override;
  void OnDone(const grpc::Status& s) override;

 private:
  // Called with mu_ held; true when the hold is to be removed (outside mu_).
  bool releaseLocked();

  std::shared_ptr<GRPCLink::Conn> conn_;
  grpc::ClientContext ctx_;
  ::Event in_;
  ::Event out_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool opened_ = false;       // guarded by mu_: initial metadata came
  bool openDone_ = false;     // guarded by mu_
  std::deque<::Event> inbox_;  // guarded by mu_
  bool readEnded_ = false;    // guarded by mu_
  bool writing_ = false;      // guarded by mu_: a write or the half-close is in flight
  bool writeOK_ = false;      // guarded by mu_
  bool closeWanted_ = false;  // guarded by mu_
  bool closeStarted_ = false; // guarded by mu_
  bool released_ = false;     // guarded by mu_: the hold is gone
  bool done_ = false;         // guarded by mu_
  grpc::Status status_;       // guarded by mu_
};

inline void CloseSending(EventsCall& call) { call.CloseSend(); }

}  // namespace kestova::driver
