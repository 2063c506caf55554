// A TransactionNotifier that records every call, for tests.
//
//   server::RecordingNotifier notifier;
//   deps.Notifier = &notifier;
//   ...
//   processor.Wait();                        // the event tasks have run
//   EXPECT_EQ(notifier.DesktopEvents("D1"), (std::vector<std::string>{"TRANSACTION-CONFIRM"}));
//   notifier.SetDriverDelivery(false);       // sendDriverEvent answers false from now on
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "server/transactions/processor.h"

namespace kestova::server {

class RecordingNotifier : public TransactionNotifier {
 public:
  struct Call {
    enum class Kind { kDesktop, kMessage, kDriver, kDone };
    Kind kind;
    std::string deviceId;   // the desktop id for kDone
    std::string value;      // event type, progress text, driver message, or transaction id
    std::string hostname;   // kDriver
    std::string deviceType; // kDriver
    DriverEvent driverEvent;  // kDriver
  };

  bool notifyDesktopTransaction(const std::string& deviceId, const std::string& eventType,
                                const document::StartTransactionData& startData) override;
  bool sendTransactionMessage(const std::string& deviceId, const std::string& text) override;
  bool sendDriverEvent(const std::string& deviceId, const std::string& hostname, const std::string& deviceType,
                       const DriverEvent& event) override;
  void SignalTransactionDone(const std::string& desktopId, const std::string& transactionId) override;

  // What sendDriverEvent answers (true by default).
  void SetDriverDelivery(bool delivered);

  std::vector<Call> Calls() const;
  // Event types sent to the desktop, in order.
  std::vector<std::string> DesktopEvents(const std::string& deviceId) const;
  std::vector<std::string> Messages(const std::string& deviceId) const;
  std::vector<Call> DriverEvents() const;
  // Transaction ids signalled as done for the desktop.
  std::vector<std::string> DoneSignals(const std::string& desktopId) const;
  // Waits (real time) until at least `n` calls were recorded.
  bool WaitForCalls(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  void Record(Call call);
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Call> calls_;        // guarded by mu_
  bool driverDelivery_ = true;     // guarded by mu_
};

}  // namespace kestova::server
