/*
 * Turns each notifier call into one entry appended to a shared list under mu_, then wakes the
 * threads blocked in WaitForCalls. The query methods filter a copy of that list by kind and device
 * id, so they keep the recorded order and do not hold the lock while filtering. The answer for
 * driver events comes from a flag under the same mutex, which a test may change between calls.
 */
#include "server/transactions/recording_notifier.h"

namespace kestova::server {

void RecordingNotifier::Record(Call call) {
  {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  // Notified after the lock is released, so a woken waiter can take mu_ at once. All are woken
  // because waiters may wait for different counts.
  cv_.notify_all();
}

bool RecordingNotifier::notifyDesktopTransaction(const std::string& deviceId, const std::string& eventType,
                                                 const document::StartTransactionData&) {
  Record({Call::Kind::kDesktop, deviceId, eventType, {}, {}, {}});
  // A call with an empty device id is still recorded, but answered false as not delivered.
  return !deviceId.empty();
}

bool RecordingNotifier::sendTransactionMessage(const std::string& deviceId, const std::string& text) {
  Record({Call::Kind::kMessage, deviceId, text, {}, {}, {}});
  return !deviceId.empty();
}

bool RecordingNotifier::sendDriverEvent(const std::string& deviceId, const std::string& hostname,
                                        const std::string& deviceType, const DriverEvent& event) {
  bool delivered;
  {
    // The flag is read in its own scope because Record locks mu_ again, and std::mutex is not
    // recursive: holding it across the call would deadlock.
    std::lock_guard lock(mu_);
    delivered = driverDelivery_;
  }
  Record({Call::Kind::kDriver, deviceId, event.Message, hostname, deviceType, event});
  return delivered;
}

void RecordingNotifier::SignalTransactionDone(const std::string& desktopId, const std::string& transactionId) {
  Record({Call::Kind::kDone, desktopId, transactionId, {}, {}, {}});
}

void RecordingNotifier::SetDriverDelivery(bool delivered) {
  std::lock_guard lock(mu_);
  driverDelivery_ = delivered;
}

std::vector<RecordingNotifier::Call> RecordingNotifier::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> RecordingNotifier::DesktopEvents(const std::string& deviceId) const {
  std::vector<std::string> out;
  for (const Call& c : Calls())
    if (c.kind == Call::Kind::kDesktop && c.deviceId == deviceId) out.push_back(c.value);
  return out;
}

std::vector<std::string> RecordingNotifier::Messages(const std::string& deviceId) const {
  std::vector<std::string> out;
  for (const Call& c : Calls())
    if (c.kind == Call::Kind::kMessage && c.deviceId == deviceId) out.push_back(c.value);
  return out;
}

std::vector<RecordingNotifier::Call> RecordingNotifier::DriverEvents() const {
  std::vector<Call> out;
  for (const Call& c : Calls())
    if (c.kind == Call::Kind::kDriver) out.push_back(c);
  return out;
}

std::vector<std::string> RecordingNotifier::DoneSignals(const std::string& desktopId) const {
  std::vector<std::string> out;
  for (const Call& c : Calls())
    if (c.kind == Call::Kind::kDone && c.deviceId == desktopId) out.push_back(c.value);
  return out;
}

bool RecordingNotifier::WaitForCalls(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The count is tested before the first wait, so calls recorded earlier satisfy it at once. On
  // timeout the result is false if fewer than n are there.
  return cv_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
}

}  // namespace kestova::server
