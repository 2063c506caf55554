// The flow of transactions whose data source is "CZ_MOJEID". The person
// signs in at the MojeID provider on their phone; the provider redirects to
// the callback relay, an outside service that keeps the redirect for this
// installation. One relay poller per server asks the relay for the kept
// callbacks while a MojeID transaction waits, and hands each to
// processMojeIDCallback on a task of its own, which exchanges the code for
// a token, fetches the claims into the document, runs the checks and hands
// the transaction to the operator.
//
//   flows::MojeIDFlowDeps d{.Logger = logger};
//   auto relay = std::make_shared<flows::MojeIDRelay>(d);
//   deps.MojeIDRelayPoll = [relay](TransactionProcessor& p, const lib::ContextPtr& ctx) {
//     relay->startMojeIDRelayPolling(p, ctx);
//   };
//
// A MojeID transaction whose callback never comes fails "TIMEOUT" once it
// has been idle for transactionMaxIdleTime.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/context.h"
#include "lib/error.h"
#include "lib/record.h"
#include "server/transactions/processor.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server::flows {

// One kept redirect of the provider.
struct RelayCallback {
  std::string Code;
  std::string State;  // the transaction id
  std::string Error;
  std::string ErrorDescription;
  std::int64_t Timestamp = 0;
  static const lib::RecordInfo& Describe();
};

// {"status", "callbacks"}: "success" when it carries callbacks.
struct RelayPollResponse {
  std::string Status;
  std::vector<RelayCallback> Callbacks;
  static const lib::RecordInfo& Describe();
};

lib::Result<RelayPollResponse> ParseRelayPollResponse(std::string_view body);

struct MojeIDFlowDeps {
  logging::Logger* Logger = nullptr;
  // Trusted roots of the relay's TLS in place of the system's (tests).
  std::string RelayRootsPEM;
};

inline constexpr std::string_view kMojeIDExpiredText = "Platnost transakce mojeID vypršela";

class MojeIDRelay {
 public:
  explicit MojeIDRelay(MojeIDFlowDeps deps);

  // The poller: a tick every mojeIdRelayPollSeconds until `ctx` ends; at
  // each, the expired MojeID transactions fail, then the relay is polled.
  void startMojeIDRelayPolling(TransactionProcessor& p, const lib::ContextPtr& ctx);
  // Fails every MojeID transaction in "PROCESSING" idle past
  // transactionMaxIdleTime.
  void expireMojeIDTransactions(TransactionProcessor& p);
  // One poll; each callback goes to a task of the processor's.
  void pollMojeIDRelay(TransactionProcessor& p, const lib::ContextPtr& ctx);
  // One callback, on the caller's task. Two callbacks of one transaction
  // run one after the other.
  void processMojeIDCallback(TransactionProcessor& p, const RelayCallback& cb);

 private:
  std::shared_ptr<std::mutex> LockFor(const std::string& id);
  void HandleCallback(TransactionProcessor& p, const RelayCallback& cb);

  const MojeIDFlowDeps deps_;
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<std::mutex>> locks_;  // guarded by mu_
};

}  // namespace kestova::server::flows
