// The transaction processor: runs every transaction to its end, one task
// per flow, and offers the steps all flows and call handlers share: the
// transaction log, failure, confirmation, automatic completion, the clear
// notice for the customer displays, the export notice of failed and
// cancelled transactions, the idle-expiry test and the database copy.
//
//   server::TransactionProcessorDeps deps;
//   deps.Config = &cfg;  deps.Store = &store;  deps.DB = &db;
//   deps.Logger = logger;  deps.Notifier = &eventStreams;  deps.DataDir = dataDir;
//   server::TransactionProcessor processor(std::move(deps));
//   processor.Start(rootCtx);           // "TransactionProcessor started"
//   store.Set(id, tx);
//   processor.ProcessTransaction(tx);   // MRZ lines -> CONFIRM / COMPLETED / FAILED
//   processor.Stop();                   // cancels the flows and waits for them
//
// A flow never overwrites a final status: failure, confirmation and
// automatic completion change a record only while it is not "COMPLETED",
// "FAILED" or "CANCELED", and when refused they send no events and signal
// no queue. The one exception is markTransactionAsFailed (a database copy
// that could not be written), which fails any record.
//
// An exception that escapes a flow is caught at the top of its task, logged
// and turned into a "PROCESSOR_PANIC" failure of that transaction; it never
// ends the server. All waiting goes through the injected clock and ends
// when the processor stops.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "document/document.h"
#include "lib/context.h"
#include "lib/error.h"
#include "lib/json.h"
#include "lib/time.h"
#include "lib/worker_pool.h"
#include "server/addressvalidation/service.h"
#include "server/checks/checkers.h"
#include "server/core/platform/config/group.h"
#include "server/transactions/mrz.h"
#include "server/transactions/store.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server {

struct tConfig;
class tSystemDatabase;

// The event the engine sends to the drivers of a desktop ("QR-CLEAR"): the
// fields of the event message it fills, all others stay empty.
struct DriverEvent {
  std::string Message;
  std::string TransactionID;  // "TRANSACTION-CANCEL": the transaction it ends
  std::vector<std::string> Targets;  // "signotec", "eink", "wacom", in this order
  bool SignotecBacklightOffAfter = false;
  bool WacomBacklightOffAfter = false;
};

// What the engine tells workstations. Implemented by the device link's event
// streams and driver queue. No call may block: each puts its event into a
// send queue or drops it, and reports only whether it was queued.
class TransactionNotifier {
 public:
  virtual ~TransactionNotifier() = default;
  // "TRANSACTION-START", "TRANSACTION-CONFIRM" or "TRANSACTION-EXPORT" to the
  // desktop stream `deviceId` (the engine sends empty start data).
  virtual bool notifyDesktopTransaction(const std::string& deviceId, const std::string& eventType,
                                        const document::StartTransactionData& startData) = 0;
  // "TRANSACTION-MESSAGE" with a progress text.
  virtual bool sendTransactionMessage(const std::string& deviceId, const std::string& text) = 0;
  // The event to every live driver stream that belongs to the device; true
  // when at least one driver got it.
  virtual bool sendDriverEvent(const std::string& deviceId, const std::string& hostname,
                               const std::string& deviceType, const DriverEvent& event) = 0;
  // Wakes the desktop's MRZ queue worker when it waits for this transaction.
  virtual void SignalTransactionDone(const std::string& desktopId, const std::string& transactionId) = 0;
};

class TransactionProcessor;

// What the specimen generator of the catalogue is asked for.
struct SpecimenRequest {
  std::string DataSource;                   // "MRZ"
  std::string DocumentType;                 // "" = any type that suits the source
  std::optional<tFieldLevels> DatasetFields;  // the dataset's field levels, if found
  bool FormatNames = false;
  bool FormatAddress = false;
};

// Collaborators and the seams of subsystems that join later. Config and
// Store are required; everything else may be left empty.
struct TransactionProcessorDeps {
  tConfig* Config = nullptr;
  TransactionStore* Store = nullptr;
  tSystemDatabase* DB = nullptr;          // none: every save fails as unavailable
  logging::Logger* Logger = nullptr;      // none: nothing is logged
  const lib::Clock* Clock = nullptr;      // none: the system clock
  TransactionNotifier* Notifier = nullptr;  // none: events are dropped
  std::string DataDir;                    // the server's data folder ("faces" lives here)

  // The post-processing checks and trust score, run on the flow's task with
  // no lock held. Empty: no checks. The program sets performPostProcessing.
  std::function<void(TransactionProcessor&, const TransactionPtr&, const tConfigGroup&)> PerformPostProcessing;
  // Whether a processed transaction may complete without the operator.
  // Empty: never, so every read waits in "CONFIRM". The program sets
  // canAutoProcessTransaction.
  std::function<bool(TransactionProcessor&, const TransactionPtr&)> CanAutoProcessTransaction;
  // The document checkers as the server holds them now; post-processing
  // asks at every call, since they are made after the processor. Empty:
  // none, so every check is skipped.
  std::function<DocumentCheckers()> Checkers;
  // The address validation step of post-processing, run when the group
  // switches it on. Empty: no step. The program sets performAddressValidation.
  std::function<void(TransactionProcessor&, const TransactionPtr&, const tConfigGroup&)> PerformAddressValidation;
  // Builds the address-validation providers the address step asks, by the
  // group's service key. Empty: none can be built, so none is asked.
  addressvalidation::ServiceFactory NewAddressService;
  // Capitalisation of names. Empty: names stay as read. Runs while the
  // store's write lock is held, so it must not call the store.
  NameFormatter FormatName;
  // Replaces the transaction's document with a generated specimen and writes
  // its database copy. Empty: specimen transactions fail with "SPECIMEN_ERROR".
  std::function<lib::Status(TransactionProcessor&, const TransactionPtr&, const SpecimenRequest&)>
      GenerateSpecimenDocument;
  // Writes a debug dump into the data folder (only in debug mode); the
  // full-page flow's "debug-acuant.json". Empty: none is written.
  std::function<void(std::string_view name, const json::Value& value)> WriteDebugJSON;
  // The MojeID relay poll, run as one task from Start until the context
  // ends. Empty: no poll.
  std::function<void(TransactionProcessor&, const lib::ContextPtr&)> MojeIDRelayPoll;

  // Pause between the two attempts of a database save.
  lib::Duration SaveRetryDelay = std::chrono::milliseconds(100);
  // The address step's deadline, derived from the processor's context, and
  // the bound of each provider call within it (also the providers' own
  // time-out of one HTTP exchange).
  lib::Duration AddressValidationDeadline = std::chrono::seconds(30);
  lib::Duration AddressServiceTimeout = std::chrono::seconds(15);
};

// A sanctions hit rescored against the document.
struct SanctionsScore {
  std::int64_t Score = 0;                  // 0-100
  std::vector<std::string> MatchedFields;  // "name", "document", "birthDate" or "birthYear", "nationality"
};

// What an operator's decision at the desktop found and did.
struct ClientDecision {
  enum class Outcome {
    kNotFound,      // no transaction in a state that allows it
    kAlreadyFinal,  // the newest transaction was already final (cancellation only)
    kDone,
  };
  Outcome outcome = Outcome::kNotFound;
  std::string id;      // the transaction, unless kNotFound
  std::string status;  // kAlreadyFinal: its final status
};

// What a polling flow does at a tick.
enum class PollAction { kContinue, kStop };

struct PollingFrame {
  lib::Duration Tick = std::chrono::seconds(2);
  // eDoklady and mObywatel: a stored record in a final state gets the clear
  // notice and ends the flow; an idle one expires ("TIMEOUT"), after
  // `ExpiryText` went to the desktop. Off (Smart-ID): the tick function
  // decides about such records itself.
  bool FinalAndExpiry = true;
  std::string ExpiryText;
};

class TransactionProcessor {
 public:
  // The body of a flow; the processor runs it in the frame of every flow task.
  using FlowFunc = std::function<void(TransactionProcessor&, const TransactionPtr&)>;

  explicit TransactionProcessor(TransactionProcessorDeps deps);
  // Stops the processor.
  ~TransactionProcessor();
  TransactionProcessor(const TransactionProcessor&) = delete;
  TransactionProcessor& operator=(const TransactionProcessor&) = delete;

  // Derives the processor's context from `parent` and starts the MojeID
  // relay poll when there is one. Only the first call does anything.
  void Start(const lib::ContextPtr& parent);
  // Cancels the context and waits for every task. Safe before Start and more
  // than once; flows started afterwards end at their first step.
  void Stop();
  // Waits until every task started so far has ended and every queued event
  // went out, without stopping.
  void Wait();

  // Starts the flow of the transaction's data source as a task and returns
  // at once. A source without a flow (also "CZ_MOJEID", whose callbacks the
  // relay poll drives) is logged as not recognized and keeps its status.
  void ProcessTransaction(const TransactionPtr& tx);
  // Installs (or, with an empty body, removes) the flow of "CZ_EDOKLADY",
  // "PL_MOBYWATEL", "EE_SMARTID", "FULLPAGE_SCANNER" or "MRZ" (built in);
  // "no flow for data source %q" for any other source.
  lib::Status SetFlow(const std::string& dataSource, FlowFunc flow);

  // Appends "<local time> | <category> | <text>"; nothing for no record.
  void addTransactionLog(const TransactionPtr& tx, std::string_view category, std::string_view text);
  // Fails the transaction and tells everyone concerned; false when the
  // record was already final (or is not in the store) and nothing changed.
  bool markTransactionFailure(const TransactionPtr& tx, std::string_view code, std::string_view text);
  // Completes automatically when allowed, else hands it to the operator
  // ("CONFIRM"); false when refused. With `saveAs` (the save's context
  // name) the database copy is written after the status changes and before
  // the desktop is told, so a result the desktop has seen survives a kill of
  // the process that follows at once.
  bool markTransactionReadyForConfirmation(const TransactionPtr& tx, std::string_view saveAs = {});
  bool autoCompleteTransaction(const TransactionPtr& tx, std::string_view saveAs = {});
  // "QR-CLEAR" to the drivers of the transaction's desktop for the customer
  // displays its group uses. Nothing for no info.
  void notifyTransactionCompleted(const document::TransactionInfo* info);
  // "TRANSACTION-EXPORT" for "FAILED" or "CANCELED" when the group exports those.
  void notifyExportIfEnabled(const TransactionPtr& tx, std::string_view status);
  // The decisions of the operator at the desktop `deviceId` (on `hostname`,
  // when not empty), which the desktop's calls carry out.
  //
  // Completion takes the desktop's newest transaction in "CONFIRM" to
  // "COMPLETED" with the log line "Transaction completed by client <id>
  // (hostname: <host>)", then sends "TRANSACTION-EXPORT" to the desktop at
  // once, the clear notice to the customer displays, writes the database
  // copy and wakes the desktop's MRZ queue. kNotFound when there is no such
  // transaction or it left "CONFIRM" meanwhile.
  ClientDecision completeTransactionByClient(const std::string& deviceId, const std::string& hostname);
  // Cancellation takes the desktop's newest transaction, when it is not
  // final, to "CANCELED" with the log line "Transaction canceled by client
  // <id> (hostname: <host>)", then sends "TRANSACTION-CANCEL" to its drivers,
  // the export notice when the group exports cancelled transactions, writes
  // the database copy and wakes the desktop's MRZ queue. An older open
  // transaction behind a final newest one stays as it is.
  ClientDecision cancelTransactionByClient(const std::string& deviceId, const std::string& hostname);
  // True when LastUsage lies more than transactionMaxIdleTime minutes back.
  bool isTransactionExpired(const TransactionPtr& tx) const;
  // Writes the database copy when saving is on; true when off or written.
  // Two failed attempts fail the transaction with "DB_SAVE_ERROR".
  bool saveTransactionWithRetry(const TransactionPtr& tx, std::string_view contextName);
  // Fails a transaction whose copy could not be written, whatever its status.
  void markTransactionAsFailed(const TransactionPtr& tx, std::string_view text);

  // The polling loop of the identity-service flows: ticks one interval
  // apart starting one interval after the call; at each tick the processor
  // stopped or the record gone from the store ends it, then the final-state
  // and expiry checks of `frame` run, then `tick` with the stored record.
  // An expired record is failed with its last use set to now and stays in
  // the store, so the desktop that the failure notice sends to
  // GetTransactionConfirm finds it; the clean-up removes it later.
  void runPollingFrame(const TransactionPtr& tx, const PollingFrame& frame,
                       const std::function<PollAction(const TransactionPtr& stored)>& tick);

  // Runs `fn` as a task of its own, counted in the wait group, so that Stop
  // waits for it (the MojeID relay poll's callbacks). An exception that
  // escapes it is logged.
  void RunTask(std::function<void()> fn) { Go(std::move(fn)); }

  // A progress text to the transaction's desktop; nothing without a DeviceID.
  void sendTransactionMessage(const TransactionPtr& tx, std::string_view text);

  // Post-processing (postprocessing.cc): validation results with the data
  // source's initial trust score, the age flags, then the checks the group
  // enables, in this order: the national online check, the EU sanctions
  // list, the manual stoplists, the address validation step. Each stores
  // its result in the validation results, whose rules set score and overall
  // status. The status goes to "POSTPROCESSING" only while the record is not
  // final; otherwise nothing runs. Only a failing sanctions look-up fails
  // the transaction ("EU_SANCTIONS_FAILED"), which ends post-processing.
  // Checkers are called with no lock held.
  void performPostProcessing(const TransactionPtr& tx, const tConfigGroup& group);
  void performOnlineCheck(const TransactionPtr& tx, const tConfigGroup& group);
  void performEUSanctionsCheck(const TransactionPtr& tx, const tConfigGroup& group);
  void performManualStoplistCheck(const TransactionPtr& tx, const tConfigGroup& group);
  // The address step (address_step.cc): builds a search text from the
  // document's address, asks the providers the group switches on, one after
  // another in the order of the issuing country, and stores the first one's
  // find as the address-validation result; a corrected address, or one
  // parsed from the raw text alone, replaces the document's. Score and
  // overall status stay. Providers are built for the call, asked with no
  // lock held and closed after it.
  void performAddressValidation(const TransactionPtr& tx, const tConfigGroup& group);
  // The hit's score against the document under the group's criteria.
  static SanctionsScore calculateEUSanctionsScore(const SanctionsQuery& query, std::string_view dateOfBirth,
                                                  std::string_view nationality, const SanctionMatch& hit,
                                                  const tConfigEUSanctions& settings);
  // Whether the transaction may complete without the operator: a group that
  // exists and allows it for the MRZ readers, validation results that are
  // not "FAIL" with a trust score of at least the group's minimum (60-100,
  // else 80), and no check that failed to run (response code "ERROR").
  bool canAutoProcessTransaction(const TransactionPtr& tx) const;

  // The MRZ flow and its helpers.
  void processMRZTransaction(const TransactionPtr& tx);
  std::optional<tMRZDataset> findMRZDataset(std::string_view groupId, std::string_view datasetId) const;
  void loadDefaultPortrait(const TransactionPtr& tx);

  // The steps both reader flows share (flow_steps.cc).
  struct FlowStart {
    std::string id, deviceId, groupUUID, datasetUUID;
    bool specimen = false;
    lib::Time now;  // the clock at the start, written as the last use
  };
  // Reads the transaction's identity, tells its desktop `progress` and
  // marks the use.
  FlowStart beginFlow(const TransactionPtr& tx, std::string_view progress);
  // A test transaction: after the configured delay its document comes from
  // the specimen catalogue, the checks run and it goes to the operator.
  void runSpecimenFlow(const TransactionPtr& tx, const std::string& id, const tConfigGroup* group,
                       const SpecimenRequest& req);
  std::string statusOf(const TransactionPtr& tx) const;

  // The full-page scanner flow (fullpage_flow.cc), which the program
  // installs with SetFlow("FULLPAGE_SCANNER", ...): the scanner's document
  // (or, for a test transaction, a generated specimen) becomes the
  // document, the checks run, and the transaction goes to the operator;
  // it is never completed automatically.
  void processFullpageScannerTransaction(const TransactionPtr& tx);
  std::optional<tFullpageScannerDataset> findFullpageScannerDataset(std::string_view groupId,
                                                                    std::string_view datasetId) const;

  // For flows and handlers built on the processor.
  // The post-processing seam (nothing when empty), the name capitaliser
  // (empty: names stay) and the debug dump (nothing outside debug mode).
  void runPostProcessing(const TransactionPtr& tx, const tConfigGroup& group) {
    if (deps_.PerformPostProcessing) deps_.PerformPostProcessing(*this, tx, group);
  }
  const NameFormatter& nameFormatter() const { return deps_.FormatName; }
  void writeDebugJSON(std::string_view name, const json::Value& value) const {
    if (deps_.WriteDebugJSON) deps_.WriteDebugJSON(name, value);
  }
  TransactionStore& store() const { return *deps_.Store; }
  tConfig& config() const { return *deps_.Config; }
  const lib::Clock& clock() const { return *clock_; }
  logging::Logger* logger() const { return deps_.Logger; }
  lib::ContextPtr context() const;
  // True once Stop ran or the context has ended.
  bool stopped() const;

 private:
  // The tasks (flows, polls, the event sender) that run on the processor's
  // long-lived threads; more at a time each get a thread of their own.
  static constexpr std::size_t kTaskWorkers = 8;
  struct Tasks;
  struct FlowEntry {
    std::string name;  // "processMRZTransaction", ... for the fault guard's log line
    FlowFunc body;
  };

  // Marks the processor stopped, cancels its context and waits for every
  // task; what Stop (which then logs) and the destructor do.
  void Halt();
  // Runs `fn` as a task counted in the wait group.
  void Go(std::function<void()> fn);
  // Starts `work` on an idle worker, else on a thread of its own; false
  // when no thread can be had (`work` is then left to the caller).
  bool StartTask(std::function<void()>& work);
  void RunFlow(const TransactionPtr& tx, const FlowEntry& flow);
  // Queues the event for the desktop without waiting for it; one desktop
  // gets its events in the order sent. Sent from this thread unless another
  // send is running, which then sends it.
  void SendDesktopEventAsync(const std::string& deviceId, std::string eventType);
  std::optional<tConfigGroup> FindGroup(std::string_view uuid) const;

  TransactionProcessorDeps deps_;
  const lib::Clock* clock_;
  std::shared_ptr<Tasks> tasks_;

  // Held from taking a record's copy to writing it (saveTransactionWithRetry).
  std::mutex save_mu_;
  mutable std::mutex mu_;
  lib::ContextPtr ctx_;    // guarded by mu_
  lib::CancelFunc cancel_;  // guarded by mu_
  bool started_ = false;   // guarded by mu_
  bool stopped_ = false;   // guarded by mu_
  std::map<std::string, FlowEntry> flows_;  // guarded by mu_
  // Long-lived threads for the tasks, so that a read does not wait for a
  // new thread; last, so that it joins before anything its tasks use goes.
  lib::WorkerPool workers_{kTaskWorkers, "tx-tasks"};
};

// One transaction log line "<local time> | <category> | <text>", and its
// append to a record that the caller holds under the store's write lock
// (inside a change function).
std::string TransactionLogLine(const lib::Time& now, std::string_view category, std::string_view text);
void AppendLogLine(document::Transaction& t, std::string line);

// The log lines the desktop may see, in their order: those whose second
// "|"-separated field, trimmed, is one of the client categories.
std::vector<std::string> filterTransactionLogForClient(const std::vector<std::string>& lines);

}  // namespace kestova::server
