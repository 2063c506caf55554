// The Events stream of the desktop's link: the manager that opens it and
// reopens it with back-off, the heartbeat answer and watchdog, the dispatch
// of the server's events, and the page events of the transaction window.
#include <algorithm>
#include <chrono>
#include <thread>

#include "desktop/grpc.h"
#include "desktop/grpc_internal.h"
#include "lib/format.h"
#include "logging/logger.h"

namespace kestova::desktop {

using namespace std::chrono_literals;

namespace {

// Upper end of the doubling wait: 1, 2, 4, 8, 16, then 30 s, as 32 is cut to this.
constexpr lib::Duration kMaxBackoff = 30s;
// The wait after a stream that did open and then ended. It is fixed, so a single drop does not
// feed the back-off.
constexpr lib::Duration kReopenPause = 1s;
// The watchdog looks only once per tick, so it acts at the first tick past the timeout and not at
// the timeout itself.
constexpr lib::Duration kWatchdogTick = 5s;
constexpr lib::Duration kHeartbeatTimeout = 60s;

}  // namespace

// The flag is only raised here: passing false leaves it as it is. Lowering it is the manager's
// work when a stream ends.
void Link::setLastHeartbeat(const lib::Time& t, bool connected) {
  std::unique_lock g(heartbeatMu_);
  lastHeartbeat_ = t;
  if (connected) heartbeatConnected_ = true;
}

lib::Time Link::lastHeartbeat() const {
  std::shared_lock g(heartbeatMu_);
  return lastHeartbeat_;
}

bool Link::heartbeatSeen() const {
  std::shared_lock g(heartbeatMu_);
  return heartbeatConnected_;
}

bool Link::streamOpen() const { return events_.Open(); }

// Does nothing without a connection. One manager runs at a time: a Start that returns false means
// one already does, and the call then only logs.
void Link::grpcStartEvents() {
  if (!client()) return;
  if (!events_.Start([this](lib::ContextPtr stop) { grpcEventsManager(std::move(stop)); })) {
    app_.log->Debug("Events stream already running");
  }
}

// Stop hands back the stream in use, or null when none is open. Half-closing it tells the server
// that nothing more will be sent.
void Link::grpcStopEvents() {
  if (std::shared_ptr<EventsCall> stream = events_.Stop()) stream->CloseSend();
  app_.log->Info("Events stream stopped");
}

// One round of the loop opens a stream, serves it to its end and pauses. It runs on its own task
// until the stop fires, and tests the stop at the top of each round, so a wait cut short by it
// needs no check of its own where a continue follows.
void Link::grpcEventsManager(lib::ContextPtr stop) {
  if (!client()) {
    app_.log->Info("Events: desktop client not initialized, exiting manager");
    return;
  }
  lib::Duration delay = 1s;
  int failures = 0;
  // Called after a wait, so the first retry waits the full starting second and the second one two.
  auto grow = [&] { delay = std::min<lib::Duration>(delay * 2, kMaxBackoff); };
  // Set again after an opened stream has ended or a forced reconnect has succeeded. A plain
  // continue leaves it false, which is how delay and failures carry over from one failed round to
  // the next.
  bool newCycle = true;
  for (;;) {
    if (newCycle) {
      delay = 1s;
      failures = 0;
      newCycle = false;
    }
    if (stop->Done()) {
      app_.log->Info("Events: stop signal received, exiting manager");
      return;
    }
    // Taken afresh each round because a reconnect replaces the connection. The copy keeps this
    // channel and stub alive even if another thread drops them meanwhile.
    ConnPtr conn = client();
    if (!conn) {
      app_.log->Warn("Events: gRPC connection not ready, waiting before retrying...", "retryIn", delay);
      app_.clock->SleepFor(delay, *stop);  // the stop ends it early, so that an ending link never waits
      continue;
    }
    // The false asks only for the state and does not push an idle channel into connecting. Opening
    // the stream does that.
    const grpc_connectivity_state state = conn->channel->GetState(false);
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      app_.log->Warn("Events: gRPC connection in bad state, triggering reconnect", "state", grpcclient::ConnectivityStateName(state));
      if (lib::Status st = grpcReconnect(); !st.ok()) {
        app_.log->Error("Events: reconnect failed", "error", st.message());
        app_.clock->SleepFor(delay, *stop);  // the stop ends it early, so that an ending link never waits
        grow();
        continue;
      }
      app_.log->Info("Events: reconnected successfully");
      delay = 1s;
      // The copy taken above still points to the replaced channel. It can be null again if the
      // link was shut down in between, and then the round starts over.
      conn = client();
      if (!conn) continue;
    }
    // The opening function holds its own reference to the connection, so the stub it calls
    // outlives a reconnect.
    auto stream = std::make_shared<EventsCall>(
        [conn](grpc::ClientContext* ctx, grpc::ClientBidiReactor<::Event, ::Event>* r) {
          conn->stub->async()->Events(ctx, r);
        },
        conn);
    grpc::Status why;
    if (!stream->WaitOpened(&why)) {
      ++failures;
      app_.log->Warn("Events: failed to create stream, retrying...", "error", grpcclient::StatusError(why).message(),
                     "retryIn", delay, "consecutiveFailures", failures);
      // Lets go of the failed call before the reconnect or the wait, which can last up to 30 s.
      stream.reset();
      // The first two failures wait 1 s and 2 s. The third rebuilds the connection and, if that
      // succeeds, tries again at once. If it fails, the wait is 4 s, and as the count stays at 3
      // or more, each further failed opening forces another reconnect.
      if (failures >= 3) {
        app_.log->Warn("Events: too many consecutive failures, forcing reconnect");
        if (lib::Status st = grpcReconnect(); st.ok()) {
          app_.log->Info("Events: forced reconnect successful");
          newCycle = true;
          continue;
        } else {
          app_.log->Error("Events: forced reconnect failed", "error", st.message());
        }
      }
      // A false return means that the stop ended the wait.
      if (!app_.clock->SleepFor(delay, *stop)) {
        app_.log->Info("Events: stop signal received during retry wait");
        return;
      }
      grow();
      continue;
    }
    // From here grpcStopEvents can reach this stream. A stop that fired just before is caught by
    // the handler's first check.
    events_.Adopt(stream);
    app_.log->Info("Events stream connected successfully");
    // Starts the watchdog's count at the opening. With the previous stream's time left in place,
    // the first tick could already find more than 60 s and close the new stream. The false keeps
    // an opening from passing for a heartbeat.
    setLastHeartbeat(app_.clock->Now(), false);
    // A link set up while the server could not be reached has no group
    // configuration yet: fetch it once, keeping this stream open.
    if (!configFetched_) {
      // A failure is only logged. The stream is served regardless.
      if (lib::Status st = fetchConfig(/*closeStream=*/false); !st.ok()) {
        app_.log->Error("Failed to get config after connection", "error", st.message());
      }
    }
    // The watchdog gets a signal of its own, since it must end with this stream, while the
    // manager's stop may not fire for many streams to come.
    auto [done, fireDone] = lib::WithCancel(lib::Background());
    std::thread watchdog([this, stream, done = done] { grpcHeartbeatWatchdog(stream, done); });
    lib::Status handled = grpcEventsStreamHandler(stream, stop);
    // Must come before the join: it wakes the watchdog from its tick. Otherwise the manager would
    // hang here until the watchdog gave up by itself.
    fireDone();
    watchdog.join();
    events_.Release(stream);
    stream.reset();
    // The link is lost (the stream ended or the watchdog closed it): the
    // tray says so until the next heartbeat.
    {
      std::unique_lock g(heartbeatMu_);
      heartbeatConnected_ = false;
    }
    // Outside the lock's scope, so that a tooltip reading heartbeatSeen() can take the lock.
    if (Shell* shell = app_.shell) shell->updateTrayTooltip();
    if (stop->Done()) {
      app_.log->Info("Events: stop signal received after stream disconnect");
      return;
    }
    if (!handled.ok()) {
      app_.log->Warn("Events stream disconnected, will attempt to reconnect", "error", handled.message(), "retryIn",
                     kReopenPause);
    } else {
      app_.log->Info("Events stream closed normally, will attempt to reconnect", "retryIn", kReopenPause);
    }
    if (!app_.clock->SleepFor(kReopenPause, *stop)) {
      app_.log->Info("Events: stop signal received after stream disconnect");
      return;
    }
    newCycle = true;
  }
}

// Runs on a thread of its own beside the handler and shares only the stream and the last heartbeat
// time with it. It closes the stream at most once and then ends.
void Link::grpcHeartbeatWatchdog(std::shared_ptr<EventsCall> stream, lib::ContextPtr done) {
  for (;;) {
    app_.clock->SleepFor(kWatchdogTick, *done);
    if (done->Done()) {
      app_.log->Debug("Heartbeat watchdog: stopping");
      return;
    }
    // With a heartbeat at 0 s, the tick at 60 s finds exactly the timeout and passes, as the
    // comparison is strict. The one at 65 s closes the stream.
    const lib::Duration since = app_.clock->Now().Sub(lastHeartbeat());
    if (since > kHeartbeatTimeout) {
      app_.log->Error("Heartbeat watchdog: no heartbeat received for timeout duration, forcing stream closure",
                      "timeSinceLastHeartbeat", since, "timeout", kHeartbeatTimeout);
      stream->CloseSend();
      return;
    }
    app_.log->Debug("Heartbeat watchdog: check", "timeSinceLastHeartbeat", since);
  }
}

// Serves messages until the stream ends. The status decides only how the manager logs the end: ok
// as a normal closing, an error as a warning. Unless the stop has fired, both lead to a new
// stream.
lib::Status Link::grpcEventsStreamHandler(const std::shared_ptr<EventsCall>& stream, const lib::ContextPtr& stop) {
  bool firstHeartbeat = true;
  for (;;) {
    if (stop->Done()) {
      app_.log->Info("Events: stop signal received, closing stream");
      stream->CloseSend();
      return {};
    }
    ::Event ev;
    grpc::Status end;
    if (!stream->Receive(&ev, &end)) {
      if (end.ok()) {
        app_.log->Info("Events stream closed by server");
        return {};
      }
      // The link's own end (a quit, a new server address) cancels a stream
      // the server has not closed yet: that is how it should end.
      if (stop->Done() && end.error_code() == grpc::StatusCode::CANCELLED) {
        app_.log->Info("Events: stream ended by the link's stop");
        return {};
      }
      lib::Error err = grpcclient::StatusError(end);
      app_.log->Error("Events stream receive error", "error", err.message());
      return err;
    }
    EventMessage msg;
    // A message that does not parse is skipped and the stream goes on.
    if (lib::Status st = lib::FromJSON(ev.message(), msg); !st.ok()) {
      app_.log->Error("Events: failed to parse message JSON", "error", st.message());
      continue;
    }
    app_.log->Debug("Events: received message from server", "type", msg.Message);
    Shell* shell = app_.shell;
    const std::string& type = msg.Message;
    if (type == "QUIT") {
      app_.log->Info("Events: received QUIT command from server - terminating application");
      // The shutdown half-closes this stream and fires this manager's stop.
      grpcShutdown();
      // After the shutdown, so that the stop has fired before the application begins to quit.
      if (shell) shell->quitApplication();
      return {};
    } else if (type == "HEARTBEAT") {
      app_.log->Debug("Events: received heartbeat from server");
      const lib::Time now = app_.clock->Now();
      // Recorded before the answer is sent, so the silence is counted from the heartbeat's
      // arrival.
      setLastHeartbeat(now, true);
      if (shell) shell->updateTrayTooltip();
      if (firstHeartbeat) {
        firstHeartbeat = false;
        app_.log->Debug("Events: first heartbeat received (config already loaded)");
      }
      ::Event out;
      out.set_timestamp(lib::FormatRFC3339(now));
      out.set_message(heartbeatAnswer());
      if (!stream->Send(out)) {
        // The link's own end has half-closed the stream under this answer.
        if (stop->Done()) {
          app_.log->Info("Events: stop signal received, closing stream");
          return {};
        }
        lib::Error err("failed to send heartbeat answer: stream is closed");
        app_.log->Error("Events: failed to send ack", "error", err.message());
        return err;
      }
    } else if (type == "TRANSACTION-START") {
      // Stored before the window is shown, so the start data is there for it, and stays even if
      // showing fails.
      app_.startedTransaction.Replace(msg.InitialData);
      app_.startInfo.Set(msg.InitialData, app_.log);
      lib::Status st = shell ? shell->windowTransactionShow(true, "processing") : lib::Error("no application shell");
      // Unlike the export and confirm cases, a failure here ends the stream, which is reopened
      // after the pause.
      if (!st.ok()) return lib::Errorf("failed to show transaction window: %w", st.error());
    } else if (type == "TRANSACTION-EXPORT") {
      // Direct export is the fallback for no shell, no window, a closing window, or one that
      // cannot be shown.
      bool direct = true;
      if (shell && !shell->windowTransactionClosingGet() && shell->windowTransactionExists()) {
        direct = false;
        if (lib::Status st = shell->windowTransactionShow(true, "export"); !st.ok()) {
          app_.log->Warn("Events: failed to show transaction window, falling back to direct export", "error",
                         st.message());
          direct = true;
        }
      } else {
        app_.log->Info("Events: Window not available, exporting directly");
      }
      if (direct) {
        lib::Status st = app_.hooks.exportHandler ? app_.hooks.exportHandler() : lib::Error("export is not available");
        if (!st.ok()) app_.log->Error("Events: failed to start export handler", "error", st.message());
      }
    } else if (type == "TRANSACTION-CONFIRM") {
      lib::Status st = shell ? shell->windowTransactionShow(true, "result") : lib::Error("no application shell");
      if (!st.ok()) app_.log->Error("Events: failed to show transaction window", "error", st.message());
    } else if (type == "TRANSACTION-MESSAGE") {
      app_.log->Debug("Events: received status message from server", "statusMessage", msg.StatusMessage);
      windowTransactionEvent("TRANSACTION-MESSAGE", {json::Value(msg.StatusMessage)});
    } else if (type == "NEW-CONFIG-AVAILABLE") {
      app_.log->Info("Events: received NEW-CONFIG-AVAILABLE notification from server");
      if (lib::Status st = grpcGetCurrentConfig(); !st.ok()) {
        app_.log->Error("Events: failed to get updated config", "error", st.message());
        if (shell) {
          shell->showSystemNotification(
              "Konfigurace aktualizována",
              "Na serveru byla aktualizována konfigurace skupiny, ale nepodařilo se ji načíst. Restartujte aplikaci.");
        }
      } else {
        app_.log->Info("Events: successfully loaded updated config from server");
        if (shell) {
          shell->showSystemNotification("Konfigurace aktualizována", "Nová konfigurace byla úspěšně načtena ze serveru.");
        }
      }
      // Both outcomes end the handler with ok, so the manager opens a new stream one second later.
      return {};
    } else {
      app_.log->Warn("Events: unknown message type", "type", type);
    }
  }
}

// An event for a closing or absent window is dropped. For an open one it is sent if the page is
// ready and otherwise kept for markFrontendReady.
void Link::windowTransactionEvent(const std::string& name, const EventData& data) {
  Shell* shell = app_.shell;
  if (shell && shell->windowTransactionClosingGet()) {
    app_.log->Debug("windowTransactionEvent: window is closing, ignoring event", "event", name);
    return;
  }
  if (!shell || !shell->windowTransactionExists()) return;
  // Held while sending too, so that a new event cannot overtake the buffered ones being flushed.
  // The mutex is not recursive: the shell must not call back into these methods from
  // emitTransactionEvent.
  std::lock_guard g(frontendMu_);
  if (frontendReady_) {
    shell->emitTransactionEvent(name, data);
    return;
  }
  buffer_.push_back({name, data});
  app_.log->Debug("Events: buffered event (frontend not ready)", "event", name, "bufferSize",
                  static_cast<int>(buffer_.size()));
}

// Sends the buffered events in the order they came. A second call does nothing until
// resetFrontendReady.
void Link::markFrontendReady() {
  Shell* shell = app_.shell;
  std::lock_guard g(frontendMu_);
  if (frontendReady_) return;
  frontendReady_ = true;
  app_.log->Debug("Events: frontend ready, flushing buffered events", "count", static_cast<int>(buffer_.size()));
  for (const BufferedEvent& e : buffer_) {
    if (shell && shell->windowTransactionExists()) shell->emitTransactionEvent(e.name, e.data);
  }
  buffer_.clear();
}

// Clears the buffer with the flag, so that the next page does not receive events meant for the one
// before it.
void Link::resetFrontendReady() {
  std::lock_guard g(frontendMu_);
  frontendReady_ = false;
  buffer_.clear();
}

}  // namespace kestova::desktop
