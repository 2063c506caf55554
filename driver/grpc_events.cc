// The Events stream of the driver's link: the manager that opens it and
// reopens it with back-off, the heartbeat answer and watchdog, the dispatch
// of the server's commands and the display commands.
#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "driver/devices/device.h"
#include "driver/grpc.h"
#include "driver/grpc_internal.h"
#include "lib/record_builder.h"
#include "lib/text.h"
#include "logging/logger.h"

namespace kestova::driver {

using namespace std::chrono_literals;

namespace {

// Doubling from 1s gives waits of 1, 2, 4, 8 and 16s, and then 30s in place of 32s.
constexpr lib::Duration kMaxBackoff = 30s;
// The fixed wait after a stream that did open has ended; failed openings use the growing back-off.
constexpr lib::Duration kReopenPause = 1s;
// The age of the last heartbeat is checked only at these ticks, so a silent stream is noticed up
// to about one tick after kHeartbeatTimeout has passed.
constexpr lib::Duration kWatchdogTick = 5s;
constexpr lib::Duration kHeartbeatTimeout = 60s;

bool IsCutSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The result points into the caller's text and is valid only as long as that text lives;
// splitMessageTypes copies it before its part goes away.
std::string_view TrimCut(std::string_view s) {
  while (!s.empty() && IsCutSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsCutSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

const lib::RecordInfo& EventMessage::Describe() {
  using Self = EventMessage;
  // Built at the first call and shared by later ones; the language makes this initialisation
  // thread-safe. Message alone is marked kAlways, so a heartbeat answer, which sets no other
  // field, carries just its type.
  static const lib::RecordInfo info =
      lib::RecordBuilder<Self>("EventMessage")
          .KESTOVA_FIELD(Message, "Message", kAlways)
          .KESTOVA_FIELD(TransactionID, "TransactionID", kOmitEmpty)
          .KESTOVA_FIELD(QRCode, "QRCode", kOmitEmpty)
          .KESTOVA_FIELD(Texts, "Texts", kOmitEmpty)
          .KESTOVA_FIELD(PellionEinkScreenRotation, "PellionEinkScreenRotation", kOmitEmpty)
          .KESTOVA_FIELD(Targets, "Targets", kOmitEmpty)
          .KESTOVA_FIELD(SignotecBacklightOnUse, "SignotecBacklightOnUse", kOmitEmpty)
          .KESTOVA_FIELD(SignotecBacklightOffAfter, "SignotecBacklightOffAfter", kOmitEmpty)
          .KESTOVA_FIELD(SignotecBacklightBrightness, "SignotecBacklightBrightness", kOmitEmpty)
          .KESTOVA_FIELD(WacomBacklightOnUse, "WacomBacklightOnUse", kOmitEmpty)
          .KESTOVA_FIELD(WacomBacklightOffAfter, "WacomBacklightOffAfter", kOmitEmpty)
          .KESTOVA_FIELD(WacomBacklightBrightness, "WacomBacklightBrightness", kOmitEmpty)
          .KESTOVA_FIELD(FullpageScannerProvider, "FullpageScannerProvider", kOmitEmpty)
          .KESTOVA_FIELD(FullpageScannerHost, "FullpageScannerHost", kOmitEmpty)
          .KESTOVA_FIELD(FullpageScannerHttpPort, "FullpageScannerHttpPort", kOmitEmpty)
          .KESTOVA_FIELD(FullpageScannerWsPort, "FullpageScannerWsPort", kOmitEmpty)
          .KESTOVA_FIELD(FullpageScannerAutoTrigger, "FullpageScannerAutoTrigger", kOmitEmpty)
          .Build();
  return info;
}

// Order and repeats are kept, and case is left as it came, because the handler compares the types
// exactly. For example " QR-CLEAR, ,HEARTBEAT" gives "QR-CLEAR" and "HEARTBEAT".
std::vector<std::string> splitMessageTypes(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  for (const std::string& part : lib::Split(text, ",")) {
    std::string_view t = TrimCut(part);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// Lower case and trimming come before the search for repeats, so {" Wacom", "wacom", "EINK"} gives
// {"wacom", "eink"}. The first occurrence sets the position.
std::vector<std::string> normalizeTargets(const std::vector<std::string>& targets) {
  std::vector<std::string> out;
  for (const std::string& t : targets) {
    std::string n = lib::AsciiLower(lib::TrimSpace(t));
    if (n.empty() || std::find(out.begin(), out.end(), n) != out.end()) continue;
    out.push_back(std::move(n));
  }
  return out;
}

// --- The manager ----------------------------------------------------------

void GRPCLink::setLastHeartbeat(const lib::Time& t) {
  // Written by the thread that reads the stream and read by the watchdog's thread, hence the lock.
  std::unique_lock g(heartbeatMu_);
  lastHeartbeat_ = t;
}

lib::Time GRPCLink::lastHeartbeat() const {
  std::shared_lock g(heartbeatMu_);
  return lastHeartbeat_;
}

GRPCLink::DisplayState GRPCLink::displayState() const {
  // Returns a copy, so callers can go on to slow device calls without holding displayMu_.
  std::shared_lock g(displayMu_);
  return display_;
}

bool GRPCLink::streamOpen() const { return events_.Open(); }

void GRPCLink::grpcStartEvents() {
  // Without a connection there is nothing to open a stream on, so no manager is started; a later
  // call after a successful connect is needed.
  if (client() == nullptr) return;
  if (!events_.Start([this](lib::ContextPtr stop) { grpcEventsManager(std::move(stop)); })) {
    d_.log->Debug("Events stream already running");
  }
}

void GRPCLink::grpcStopEvents() {
  // The handler looks at its stop only before a Receive, so a handler already waiting there would
  // not notice it; the half-close asks the server to end the stream. There may be no current
  // stream, hence the test.
  if (std::shared_ptr<EventsCall> stream = events_.Stop()) stream->CloseSend();
  d_.log->Debug("Events stream stopped");
}

// Called by the watchdog and by the manager after a stream ends. The clear sets the state to
// "QR-CLEAR", so when the watchdog has already cleared the screens, the manager's later call
// returns at the first test.
void GRPCLink::clearIfShown(const char* why) {
  DisplayState shown = displayState();
  if (shown.lastCommand != "QR-SHOW") return;
  d_.log->Info(why, "targets", shown.targets);
  EventMessage clear;
  clear.Message = "QR-CLEAR";
  // These targets were normalized when the code was shown and are not empty, so the clear reaches
  // the same kinds and not the default ones.
  clear.Targets = shown.targets;
  // DisplayState does not keep the backlight settings of the show, so both lights are asked to go
  // off whatever that message said.
  clear.SignotecBacklightOffAfter = true;
  clear.WacomBacklightOffAfter = true;
  handleClearMessageWithSettings(clear);
}

// Each turn takes the current connection, repairs it if its channel is bad, opens one stream and
// handles it until it ends. The loop is left only on the stop or after "QUIT"; other outcomes lead
// to a wait or straight to another turn.
void GRPCLink::grpcEventsManager(lib::ContextPtr stop) {
  // Counts failed openings in a row; failed reconnects of a bad channel are not counted here.
  int failures = 0;
  lib::Duration backoff = 1s;
  auto wait = [&](lib::Duration d) { d_.clock->SleepFor(d, *stop); };
  auto grow = [&] { backoff = std::min<lib::Duration>(backoff * 2, kMaxBackoff); };
  for (;;) {
    if (stop->Done()) {
      d_.log->Debug("Events: stop signal received, exiting manager");
      return;
    }
    // Taken anew each turn, since a reconnect replaces the connection and an older copy would
    // still name the previous channel.
    ConnPtr conn = client();
    if (conn == nullptr) {
      d_.log->Warn("Events: client not initialized, waiting...");
      // The back-off does not grow here: waiting for a client is not a failed attempt.
      wait(backoff);
      continue;
    }
    // With false the state is only read and an idle channel is not made to connect; opening the
    // stream below does that.
    const grpc_connectivity_state state = conn->channel->GetState(false);
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      d_.log->Warn("Events: gRPC connection in bad state, triggering reconnect", "state", grpcclient::ConnectivityStateName(state));
      if (lib::Status st = grpcReconnect(); !st.ok()) {
        d_.log->Error("Events: reconnect failed", "error", st.message());
        wait(backoff);
        grow();
        continue;
      }
      d_.log->Info("Events: reconnected successfully");
      backoff = 1s;
      // The copy taken above belongs to the replaced connection. A disconnect may have come in
      // between, so the new one can be null too, and the next turn deals with that.
      conn = client();
      if (conn == nullptr) continue;
    }
    // The start function holds its own share of conn, so the stub it uses stays alive even if a
    // reconnect replaces the link's connection meanwhile.
    auto stream = std::make_shared<EventsCall>(
        [conn](grpc::ClientContext* ctx, grpc::ClientBidiReactor<::Event, ::Event>* r) {
          conn->stub->async()->Events(ctx, r);
        },
        conn);
    grpc::Status why;
    if (!stream->WaitOpened(&why)) {
      ++failures;
      d_.log->Warn("Events: failed to create stream, retrying", "error", grpcclient::StatusError(why).message(),
                   "retryDelay", backoff, "consecutiveFailures", failures);
      // From a fresh start the first two failures wait 1s and 2s, and the third forces a
      // reconnect. If that succeeds, the opening is retried at once with the counts reset; if it
      // fails, the wait is 4s and the count stays, so each further failed opening forces a
      // reconnect again.
      if (failures >= 3) {
        d_.log->Warn("Events: too many consecutive failures, forcing reconnect");
        if (lib::Status st = grpcReconnect(); st.ok()) {
          d_.log->Info("Events: forced reconnect successful");
          failures = 0;
          backoff = 1s;
          continue;
        } else {
          d_.log->Error("Events: forced reconnect failed", "error", st.message());
        }
      }
      wait(backoff);
      grow();
      continue;
    }
    callSucceeded(conn);
    // From here on events_ knows the stream, so grpcStopEvents can half-close it. A stop that came
    // just before is caught by the handler's first check.
    events_.Adopt(stream);
    // Must be set before the watchdog starts: the time left from an earlier stream could already
    // be over the timeout, and the first tick would close the new stream.
    setLastHeartbeat(d_.clock->Now());
    d_.log->Info("Events stream connected successfully");
    // A link set up while the server could not be reached has no
    // configuration yet; the stream must stay open through this fetch.
    if (!configFetched_) {
      // A failed fetch is only logged; the stream is still handled, so commands and heartbeats
      // work without it.
      if (lib::Status st = grpcGetCurrentConfig("", /*closeStream=*/false); !st.ok()) {
        d_.log->Warn("Failed to get config after connection", "error", st.message());
      }
    }
    // The watchdog has a stop of its own because it must end with this stream, while the manager's
    // stop lasts over many streams.
    auto [watchStop, closeWatch] = lib::WithCancel(lib::Background());
    std::thread watchdog([this, stream, ws = watchStop] { grpcHeartbeatWatchdog(stream, ws); });
    bool quit = false;
    lib::Status handled = grpcEventsStreamHandler(stream, stop, &quit);
    // Cancel first, then join: without the cancel the join would wait until the watchdog found a
    // heartbeat timeout. The join also ensures that the watchdog no longer touches the displays
    // when clearIfShown runs below.
    closeWatch();
    watchdog.join();
    events_.Release(stream);
    // Reached only when exit_ returns, as one given to SetExit may do; no stream is opened after
    // "QUIT".
    if (quit) return;
    // Runs after normal ends as well, for example the one that follows NEW-CONFIG-AVAILABLE, so a
    // shown code does not outlast its stream.
    clearIfShown("Events: connection lost while QR was displayed, clearing screens");
    if (!handled.ok()) {
      d_.log->Warn("Events stream disconnected, will attempt to reconnect", "error", handled.message(), "retryDelay",
                   kReopenPause);
    } else {
      d_.log->Debug("Events stream closed normally, will attempt to reconnect", "retryDelay", kReopenPause);
    }
    // Gives up this share of the stream before the pause, so that it is not held while the manager
    // sleeps.
    stream.reset();
    wait(kReopenPause);
    failures = 0;
    // After a stream that had opened, the next failed openings wait 2s and 4s, not 1s and 2s,
    // before the third forces a reconnect.
    backoff = 2s;
  }
}

// Runs on its own thread because the handler is blocked in Receive while the server is silent. It
// ends on its stop or after closing the stream once; the manager starts another for the next
// stream.
void GRPCLink::grpcHeartbeatWatchdog(std::shared_ptr<EventsCall> stream, lib::ContextPtr stop) {
  for (;;) {
    d_.clock->SleepFor(kWatchdogTick, *stop);
    if (stop->Done()) {
      d_.log->Debug("Heartbeat watchdog: stopping");
      return;
    }
    const lib::Duration since = d_.clock->Now().Sub(lastHeartbeat());
    // Exactly 60s still passes. With a last heartbeat at 0s and ticks at 5, 10 and so on, the tick
    // at 60s continues and the one at 65s closes the stream.
    if (since <= kHeartbeatTimeout) continue;
    d_.log->Error("Heartbeat watchdog: no heartbeat received for timeout duration, forcing stream closure",
                  "timeSinceLastHeartbeat", since, "timeout", kHeartbeatTimeout);
    // The screens are cleared before the half-close, since the handler may stay in Receive for
    // some time and the manager's own clearing comes only after it returns.
    clearIfShown("Heartbeat watchdog: connection lost while QR was displayed, clearing screens");
    stream->CloseSend();
    return;
  }
}

// Returns ok on a stop, the server's normal end, "QUIT" and NEW-CONFIG-AVAILABLE, and an error
// when receiving or answering a heartbeat fails. The manager uses the status only to choose its
// log line; `quit` alone prevents a new stream.
lib::Status GRPCLink::grpcEventsStreamHandler(const std::shared_ptr<EventsCall>& stream, const lib::ContextPtr& stop,
                                              bool* quit) {
  for (;;) {
    if (stop->Done()) {
      d_.log->Debug("Events: stop signal received, closing stream");
      stream->CloseSend();
      return {};
    }
    ::Event ev;
    grpc::Status end;
    if (!stream->Receive(&ev, &end)) {
      if (end.ok()) {
        d_.log->Debug("Events stream closed by server");
        return {};
      }
      lib::Error err = grpcclient::StatusError(end);
      d_.log->Warn("Events stream receive error", "error", err.message());
      return err;
    }
    EventMessage msg;
    // A message that cannot be read is dropped and the stream goes on, so one bad text does not
    // cost the connection.
    if (lib::Status st = lib::FromJSON(ev.message(), msg); !st.ok()) {
      d_.log->Warn("Events: failed to parse message JSON", "error", st.message());
      continue;
    }
    // The types of one message run in order and share its fields. QUIT and NEW-CONFIG-AVAILABLE
    // leave the handler, so types listed after them are not run.
    for (const std::string& type : splitMessageTypes(msg.Message)) {
      if (type == "QUIT") {
        d_.log->Info("Events: received QUIT command from server - terminating application");
        // Comes before exit_, because the default _exit ends the process without running
        // destructors.
        Disconnect();
        *quit = true;
        exit_(0);
        return {};
      } else if (type == "QR-SHOW") {
        handleShowQRMessage(msg);
      } else if (type == "QR-CLEAR") {
        handleClearMessageWithSettings(msg);
      } else if (type == "HEARTBEAT") {
        // One reading serves both the watchdog's time and the timestamp of the answer.
        const lib::Time now = d_.clock->Now();
        setLastHeartbeat(now);
        d_.log->Debug("Events: received heartbeat from server");
        EventMessage ack;
        ack.Message = "HEARTBEAT";
        ::Event out;
        out.set_timestamp(lib::FormatRFC3339(now));
        out.set_message(*lib::ToJSON(ack));  // a record of texts always writes
        // A refused send means the stream is closed, so the handler ends with an error and lets
        // the manager open another.
        if (!stream->Send(out)) {
          lib::Error err("failed to send heartbeat answer: stream is closed");
          d_.log->Warn("Events: failed to send ack", "error", err.message());
          return err;
        }
      } else if (type == "TRANSACTION-CANCEL") {
        d_.log->Info("Events: received TRANSACTION-CANCEL command", "transactionID", msg.TransactionID);
        if (d_.acuant && d_.acuant->CancelFullpageScanner(msg.TransactionID)) {
          d_.log->Info("Events: cancelled active fullpage scanner", "transactionID", msg.TransactionID);
        }
      } else if (type == "NEW-CONFIG-AVAILABLE") {
        d_.log->Info("Events: received NEW-CONFIG-AVAILABLE notification from server");
        // The default closeStream half-closes this very stream, so the handler must leave
        // afterwards, whether or not the fetch succeeded; the manager reopens after kReopenPause.
        if (lib::Status st = grpcGetCurrentConfig(""); !st.ok()) {
          d_.log->Warn("Events: failed to get updated config", "error", st.message());
        } else {
          d_.log->Info("Events: successfully loaded updated config from server");
        }
        return {};
      } else if (type == "START-FULLPAGE-SCANNER") {
        AcuantManager::ScanRequest req;
        req.TransactionID = msg.TransactionID;
        req.Provider = msg.FullpageScannerProvider;
        req.Host = msg.FullpageScannerHost;
        req.HTTPPort = static_cast<int>(msg.FullpageScannerHttpPort);
        req.WSPort = static_cast<int>(msg.FullpageScannerWsPort);
        req.AutoTrigger = msg.FullpageScannerAutoTrigger;
        d_.log->Info("Events: received START-FULLPAGE-SCANNER command", "transactionID", req.TransactionID, "provider",
                     req.Provider, "host", req.Host, "httpPort", req.HTTPPort, "wsPort", req.WSPort, "autoTrigger",
                     req.AutoTrigger);
        if (d_.acuant) {
          AcuantManager* acuant = d_.acuant.get();
          // Started as a task so that this loop keeps reading: during a scan it must still answer
          // heartbeats and take a TRANSACTION-CANCEL. The request is copied into the task, but the
          // manager is a plain pointer, so d_.acuant has to outlive it.
          d_.tasks.Go([acuant, req] { acuant->StartFullpageScan(req); });
        }
      } else {
        d_.log->Debug("Events: unknown message type", "message", type);
      }
    }
  }
}

// --- Display commands --------------------------------------------------------

namespace {

// One kind of customer display and the words of its log lines.
struct DisplayKind {
  // Compared with Device::Type() in DevicesOf to pick the devices.
  const char* type;  // the device type
  const char* word;  // "Signotec", "Wacom", "eInk"
};
constexpr DisplayKind kSignotecKind{devices::kSignotec, "Signotec"};
constexpr DisplayKind kWacomKind{devices::kWacom, "Wacom"};
constexpr DisplayKind kEInkKind{devices::kEInk, "eInk"};

// The format must have exactly one %s, which takes the kind's word; this holds for the texts in
// EachTexts too.
std::string Line(const char* format, const DisplayKind& kind) { return lib::Sprintf(format, kind.word); }

// getAllSignotecDevices, getAllWacomDevices, getAllEInkDevices.
std::vector<std::shared_ptr<devices::Device>> DevicesOf(const devices::Manager& manager, const DisplayKind& kind) {
  std::vector<std::shared_ptr<devices::Device>> out;
  for (auto& [key, dev] : manager.GetDevices()) {
    // Devices without the QRDisplay interface are left out here, which is why the reference casts
    // further down cannot throw. The returned shared pointers keep the devices alive during the
    // calls, even if the manager drops one.
    if (dev && dev->Type() == kind.type && dynamic_cast<devices::QRDisplay*>(dev.get()) != nullptr) out.push_back(dev);
  }
  return out;
}

struct Backlight {
  bool use = false;     // switch it (on for a show, off for a clear)
  int brightness = 0;   // a show's; 0 gives 100
};

// The displays of one kind; none (logged) without a manager or a device.
std::vector<std::shared_ptr<devices::Device>> Present(logging::Logger& log, const devices::Manager* manager,
                                                      const DisplayKind& kind) {
  // Both cases give the caller an empty list; they differ only in the log, where a missing manager
  // is a warning and a missing device is a debug line.
  if (manager == nullptr) {
    log.Warn("Events: device manager not initialized");
    return {};
  }
  auto devs = DevicesOf(*manager, kind);
  if (devs.empty()) log.Debug(Line("Events: no %s devices available", kind));
  return devs;
}

// A device that fails is logged and the rest are still switched; the caller goes on to show or
// clear in either case.
void SwitchBacklight(logging::Logger& log, const std::vector<std::shared_ptr<devices::Device>>& devs,
                     const DisplayKind& kind, bool on, int brightness) {
  for (auto& dev : devs) {
    if (lib::Status st = dynamic_cast<devices::QRDisplay&>(*dev).SetBacklight(on, brightness); !st.ok()) {
      log.Warn(Line(on ? "Events: error setting %s backlight" : "Events: error turning off %s backlight", kind), "error",
               st.message());
    }
  }
}

// The log texts of one operation on every display of a kind.
struct EachTexts {
  const char* failed;   // per device, with "error"
  const char* done;     // per device
  const char* nothing;  // when none succeeded
  const char* summary;  // with "success" and "total"
};

// One device's failure does not stop the others: with three devices and one error the summary
// reports success 2 and total 3. The list must not be empty, or the "nothing" text would be logged
// without an attempt; both callers return before that.
void OnEach(logging::Logger& log, const std::vector<std::shared_ptr<devices::Device>>& devs, const DisplayKind& kind,
            const EachTexts& texts, const std::function<lib::Status(devices::Device&)>& call) {
  int success = 0;
  for (auto& dev : devs) {
    if (lib::Status st = call(*dev); !st.ok()) {
      log.Warn(Line(texts.failed, kind), "error", st.message());
    } else {
      ++success;
      log.Debug(Line(texts.done, kind));
    }
  }
  if (success == 0) {
    log.Warn(Line(texts.nothing, kind));
  } else {
    log.Info(Line(texts.summary, kind), "success", success, "total", static_cast<int>(devs.size()));
  }
}

// showQROnSignotec, showQROnWacom, showQROnEInk.
void ShowOn(logging::Logger& log, const devices::Manager* manager, const DisplayKind& kind, const EventMessage& msg,
            const std::vector<std::string>& texts, Backlight light, bool rotate) {
  const std::string first = Line("Events: showing QR on %s devices...", kind);
  if (rotate) {
    log.Debug(first);
  } else {
    log.Debug(first, "backlightOnUse", light.use, "backlightOffAfter",
              kind.type == kSignotecKind.type ? msg.SignotecBacklightOffAfter : msg.WacomBacklightOffAfter,
              "backlightBrightness", light.brightness);
  }
  auto devs = Present(log, manager, kind);
  if (devs.empty()) return;
  // When unset, the light is left as it is, not turned off. When set, it goes on before the code
  // is drawn, and a brightness of 0 becomes 100 while 40 stays 40.
  if (light.use) {
    const int brightness = light.brightness == 0 ? 100 : light.brightness;
    log.Debug(Line("Events: turning on %s backlight", kind), "brightness", brightness);
    SwitchBacklight(log, devs, kind, true, brightness);
  }
  OnEach(log, devs, kind,
         {"Events: error showing QR on %s device", "Events: QR displayed on %s device successfully",
          "Events: failed to display QR on any %s device", "Events: QR displayed on %s device(s)"},
         [&](devices::Device& dev) {
           if (rotate) {
             if (auto* eink = dynamic_cast<devices::RotatingDisplay*>(&dev)) {
               // The guard ends with this inner block, so RotationMu is free again before
               // ShowQRCode is called. Rotation is set first so that this showing can already use
               // it.
               std::lock_guard g(eink->RotationMu);
               eink->Rotation = static_cast<int>(msg.PellionEinkScreenRotation);
             }
           }
           return dynamic_cast<devices::QRDisplay&>(dev).ShowQRCode(msg.QRCode, texts, 0, 0);
         });
}

// clearSignotecScreens, clearWacomScreens, clearEInkScreens.
void ClearOn(logging::Logger& log, const devices::Manager* manager, const DisplayKind& kind, bool lightOff) {
  log.Debug(Line("Events: clearing %s screens...", kind));
  auto devs = Present(log, manager, kind);
  if (devs.empty()) return;
  if (lightOff) {
    log.Debug(Line("Events: turning off %s backlight", kind));
    SwitchBacklight(log, devs, kind, false, 0);
  }
  OnEach(log, devs, kind,
         {"Events: error clearing %s screen", "Events: %s screen cleared successfully",
          "Events: failed to clear any %s screen", "Events: %s screen(s) cleared"},
         [](devices::Device& dev) { return dynamic_cast<devices::QRDisplay&>(dev).ClearDisplay(); });
}

// Wacom displays are used only when named. {} and {" "} both give the default pair, while a list
// with just an unknown name is not empty and is kept, so it reaches no display.
std::vector<std::string> TargetsOrDefault(const std::vector<std::string>& targets) {
  std::vector<std::string> t = normalizeTargets(targets);
  if (t.empty()) t = {devices::kSignotec, devices::kEInk};
  return t;
}

}  // namespace

void GRPCLink::handleShowQRMessage(const EventMessage& msg) {
  // Returns before the state is touched, so a code shown earlier still counts as shown and can be
  // cleared later.
  if (msg.QRCode.empty()) {
    d_.log->Warn("Events: QR code is empty for QR-SHOW message");
    return;
  }
  const std::vector<std::string> targets = TargetsOrDefault(msg.Targets);
  const devices::Manager* manager = d_.manager.get();
  for (const std::string& t : targets) {
    if (t == devices::kWacom) {
      // Wacom displays get the code without msg.Texts; the other two kinds get both.
      ShowOn(*d_.log, manager, kWacomKind, msg, {},
             {msg.WacomBacklightOnUse, static_cast<int>(msg.WacomBacklightBrightness)}, false);
    } else if (t == devices::kSignotec) {
      ShowOn(*d_.log, manager, kSignotecKind, msg, msg.Texts,
             {msg.SignotecBacklightOnUse, static_cast<int>(msg.SignotecBacklightBrightness)}, false);
    } else if (t == devices::kEInk) {
      // The empty Backlight leaves `use` false, so no light is switched; the last argument makes
      // ShowOn apply the message's rotation.
      ShowOn(*d_.log, manager, kEInkKind, msg, msg.Texts, {}, true);
    } else {
      d_.log->Debug("Events: unknown QR target", "target", t);
    }
  }
  // The lock is taken only after the device calls. The show is recorded even if devices failed or
  // were absent, so clearIfShown later covers whichever targets were tried.
  std::unique_lock g(displayMu_);
  display_ = {"QR-SHOW", targets};
}

void GRPCLink::handleClearMessageWithSettings(const EventMessage& msg) {
  // Repeated clears stop here until the next show. At the start the command is "", so a first
  // clear does go to the devices.
  if (displayState().lastCommand == "QR-CLEAR") {
    d_.log->Debug("handleClearMessageWithSettings - Message already cleared");
    return;
  }
  const std::vector<std::string> targets = TargetsOrDefault(msg.Targets);
  d_.log->Debug("Events: clearing displays", "targets", targets);
  const devices::Manager* manager = d_.manager.get();
  for (const std::string& t : targets) {
    if (t == devices::kWacom) {
      ClearOn(*d_.log, manager, kWacomKind, msg.WacomBacklightOffAfter);
    } else if (t == devices::kSignotec) {
      ClearOn(*d_.log, manager, kSignotecKind, msg.SignotecBacklightOffAfter);
    } else if (t == devices::kEInk) {
      // No light is switched off for this kind, as none is switched on when it shows a code.
      ClearOn(*d_.log, manager, kEInkKind, false);
    } else {
      d_.log->Debug("Events: unknown QR-CLEAR target", "target", t);
    }
  }
  // Recorded whatever the devices answered, so a failed clear is not tried again by the next
  // QR-CLEAR.
  std::unique_lock g(displayMu_);
  display_ = {"QR-CLEAR", targets};
}

}  // namespace kestova::driver
