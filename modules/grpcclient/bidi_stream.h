// One bidirectional stream of a workstation program on grpc++'s callback
// API, used by blocking callers: the reactions only move messages and flags,
// while the caller's task blocks in WaitOpened, Receive and Send.
//
//   auto conn = ...;                               // keeps the stub alive
//   auto stream = std::make_shared<grpcclient::BidiStream<::Event, ::Event>>(
//       [conn](::grpc::ClientContext* ctx, ::grpc::ClientBidiReactor<::Event, ::Event>* r) {
//         conn->stub->async()->Events(ctx, r);
//       },
//       conn);
//   ::grpc::Status why;
//   if (!stream->WaitOpened(&why)) ...             // the server never answered
//   ::Event ev;
//   while (stream->Receive(&ev, &why)) ...
//   stream->CloseSend();                           // from any task, never blocks
//
// A stream counts as opened once the server's initial metadata has come.
#pragma once

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/client_callback.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace kestova::grpcclient {

template <class W, class R>
class BidiStream final : public ::grpc::ClientBidiReactor<W, R> {
 public:
  using Starter = std::function<void(::grpc::ClientContext*, ::grpc::ClientBidiReactor<W, R>*)>;

  // Binds the call with `start` and starts it; `keep` (the stub's owner)
  // stays alive as long as the stream.
  BidiStream(const Starter& start, std::shared_ptr<void> keep) : keep_(std::move(keep)) {
    published_.store(true, std::memory_order_release);
    start(&ctx_, this);
    this->AddHold();  // writes may follow the end of the reads
    this->StartRead(&in_);
    this->StartCall();
  }
  // Cancels a call that has not ended and waits for its end.
  ~BidiStream() override {
    ctx_.TryCancel();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
  }
  BidiStream(const BidiStream&) = delete;
  BidiStream& operator=(const BidiStream&) = delete;

  // Blocks until the server's initial metadata has come (true) or the call
  // ended before it (false, with its status).
  bool WaitOpened(::grpc::Status* why) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return openDone_; });
    if (opened_) return true;
    // The call ended before the server answered: its read fails too, which
    // gives up the hold, and the status comes with OnDone.
    cv_.wait(lock, [&] { return done_; });
    *why = status_;
    return false;
  }

  // Blocks for the next message; false at the stream's end, with its status.
  bool Receive(R* msg, ::grpc::Status* end) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !inbox_.empty() || done_; });
    if (!inbox_.empty()) {
      *msg = std::move(inbox_.front());
      inbox_.pop_front();
      return true;
    }
    *end = status_;
    return false;
  }

  // Blocks until the message is written; false when it cannot be.
  bool Send(const W& msg) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !writing_; });
    if (readEnded_ || closeWanted_) return false;
    writing_ = true;
    out_ = msg;
    lock.unlock();
    this->StartWrite(&out_);
    lock.lock();
    cv_.wait(lock, [&] { return !writing_ || closeStarted_; });
    return writeOK_;
  }

  // Half-closes the stream once (after a write in flight); never blocks.
  void CloseSend() {
    {
      std::lock_guard lock(mu_);
      if (closeWanted_) return;
      closeWanted_ = true;
      if (writing_ || readEnded_) return;  // after the write in flight; none after the end
      writing_ = true;
      closeStarted_ = true;
    }
    this->StartWritesDone();
  }

  void Cancel() { ctx_.TryCancel(); }

  void OnReadInitialMetadataDone(bool ok) override {
    seePublished();
    std::lock_guard lock(mu_);
    opened_ = ok;
    openDone_ = true;
    cv_.notify_all();
  }

  void OnReadDone(bool ok) override {
    seePublished();
    bool release = false;
    {
      std::lock_guard lock(mu_);
      if (ok) {
        inbox_.push_back(in_);
      } else {
        readEnded_ = true;
        release = releaseLocked();
      }
      cv_.notify_all();
    }
    if (ok) {
      this->StartRead(&in_);
    } else if (release) {
      this->RemoveHold();
    }
  }

  void OnWriteDone(bool ok) override {
    seePublished();
    bool startClose = false;
    bool release = false;
    {
      std::lock_guard lock(mu_);
      writeOK_ = ok;
      if (closeWanted_ && !closeStarted_ && ok) {
        closeStarted_ = true;
        startClose = true;
      } else {
        writing_ = false;
        release = releaseLocked();
      }
      cv_.notify_all();
    }
    if (startClose) this->StartWritesDone();
    if (release) this->RemoveHold();
  }

  void OnWritesDoneDone(bool) override {
    seePublished();
    bool release = false;
    {
      std::lock_guard lock(mu_);
      writing_ = false;
      release = releaseLocked();
      cv_.notify_all();
    }
    if (release) this->RemoveHold();
  }

  void OnDone(const ::grpc::Status& s) override {
    seePublished();
    std::lock_guard lock(mu_);
    status_ = s;
    openDone_ = true;
    readEnded_ = true;
    done_ = true;
    cv_.notify_all();
  }

 private:
  // gRPC hands the reactor to the thread that runs a reaction inside
  // libgrpc, where ThreadSanitizer cannot see the ordering (OnDone may even
  // be scheduled from the starting thread onto another); this acquire of
  // the constructor's release says in this file that the members were made
  // before any reaction touches them.
  void seePublished() const { (void)published_.load(std::memory_order_acquire); }

  // Called with mu_ held; true when the hold is to be removed (outside mu_).
  bool releaseLocked() {
    if (released_ || !readEnded_ || writing_) return false;
    released_ = true;
    return true;
  }

  std::shared_ptr<void> keep_;
  std::atomic<bool> published_{false};
  ::grpc::ClientContext ctx_;
  R in_;
  W out_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool opened_ = false;        // guarded by mu_: initial metadata came
  bool openDone_ = false;      // guarded by mu_
  std::deque<R> inbox_;        // guarded by mu_
  bool readEnded_ = false;     // guarded by mu_
  bool writing_ = false;       // guarded by mu_: a write or the half-close is in flight
  bool writeOK_ = false;       // guarded by mu_
  bool closeWanted_ = false;   // guarded by mu_
  bool closeStarted_ = false;  // guarded by mu_
  bool released_ = false;      // guarded by mu_: the hold is gone
  bool done_ = false;          // guarded by mu_
  ::grpc::Status status_;        // guarded by mu_
};

}  // namespace kestova::grpcclient
