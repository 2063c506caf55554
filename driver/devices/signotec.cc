/*
 * Shows pictures and sets the backlight on a signature pad through functions looked up at run time
 * in a shared library. One initialisation per pad object opens the pad, reads its size, closes it
 * again and starts the welcome-screen task. Later operations go through withConnection(), which
 * initialises if needed, takes the library lock and connMu_, opens the pad unless it is open, runs
 * the operation and then decides whether to close. ShowQRCode() and ClearDisplay() steer that
 * decision through flags they set beforehand. The library must be loaded first, since without its
 * exports the calls return errors.
 */
#include "driver/devices/signotec.h"

#include <atomic>
#include <chrono>

#include "driver/devices/log.h"
#include "driver/devices/pad_library.h"
#include "driver/devices/welcome_screen.h"
#include "lib/format.h"
#include "logging/logger.h"

namespace kestova::driver::devices {

namespace {

using namespace std::chrono_literals;
// Counted from the moment the pad was opened, not from the start of an operation, so a pad that
// has been open longer is used without a pause.
constexpr lib::Duration kSettle = 400ms;
constexpr lib::Duration kCloseDelay = 200ms;
constexpr lib::Duration kClearCloseDelay = 2s;
constexpr lib::Duration kWelcomePause = 500ms;
constexpr lib::Duration kWelcomeShown = 8s;
constexpr int kLabelBaselines[] = {30, 80, 120};

// The library and its exports. Written under g_loadMu; the exports are
// read by the pads' operations without it.
std::mutex g_loadMu;
void* g_handle = nullptr;  // guarded by g_loadMu
// A null slot means the export is not available. Callers load the slot once into a local and test
// that copy, so the pointer they call is the one they tested, even if a reset clears the slot in
// between.
struct Exports {
  std::atomic<void*> controlExit{nullptr}, getCount{nullptr}, open{nullptr}, close{nullptr};
  std::atomic<void*> setImageFromFile{nullptr}, getWidth{nullptr}, getHeight{nullptr};
  std::atomic<void*> setBacklight{nullptr}, getBacklight{nullptr};
};
Exports g_fn;

// signotecDLLMu: one library operation of one pad at a time.
std::mutex& signotecDLLMu() {
  static std::mutex mu;
  return mu;
}

}  // namespace

lib::Status loadSignotecLibrary() {
  std::lock_guard g(g_loadMu);
  if (g_handle != nullptr) return {};
  std::string from;
  auto h = loadPadLibrary("libSTPadLib.so", &from);
  if (!h.ok()) {
    return lib::Errorf("failed to load STPadLib.dll: %w (make sure signoPAD-API is installed)", h.status().error());
  }
  g_handle = *h;
  debug("Signotec: Loaded DLL", "path", from);
  struct Required {
    const char* name;
    std::atomic<void*>* slot;
  };
  for (const Required& r : {Required{"STControlExit", &g_fn.controlExit}, Required{"STDeviceGetCount", &g_fn.getCount},
                            Required{"STDeviceOpen", &g_fn.open}, Required{"STDeviceClose", &g_fn.close}}) {
    std::string why;
    void* p = padSymbol(g_handle, r.name, &why);
    if (p == nullptr) return lib::Errorf("failed to find %s: %w", r.name, lib::Error(why));
    r.slot->store(p);
  }
  // These exports are optional: a missing one is logged and its slot stays null, so the load still
  // succeeds and only the operation that needs it reports an error.
  for (const Required& r :
       {Required{"STDisplaySetImageFromFile", &g_fn.setImageFromFile}, Required{"STDisplayGetWidth", &g_fn.getWidth},
        Required{"STDisplayGetHeight", &g_fn.getHeight}, Required{"STDisplaySetBacklight", &g_fn.setBacklight},
        Required{"STDisplayGetBacklight", &g_fn.getBacklight}}) {
    std::string why;
    void* p = padSymbol(g_handle, r.name, &why);
    if (p == nullptr) {
      debug(lib::Sprintf("Signotec: Warning - %s not available", r.name), "error", why);
      continue;
    }
    r.slot->store(p);
  }
  debug("Signotec: DLL functions loaded successfully");
  return {};
}

void resetSignotecLibraryForTest() {
  std::lock_guard g(g_loadMu);
  g_handle = nullptr;
  // Slots are cleared as well as the handle, so an optional export that the next library lacks
  // does not keep its old pointer.
  for (auto* slot : {&g_fn.controlExit, &g_fn.getCount, &g_fn.open, &g_fn.close, &g_fn.setImageFromFile,
                     &g_fn.getWidth, &g_fn.getHeight, &g_fn.setBacklight, &g_fn.getBacklight}) {
    slot->store(nullptr);
  }
}

lib::Result<int> getDeviceCount() {
  void* fn = g_fn.getCount.load();
  if (fn == nullptr) return lib::Error("STDeviceGetCount not available");
  return static_cast<int>(callWords(fn));
}

Signotec::Signotec(std::string key, int index) : deviceKey(std::move(key)), deviceIndex(index) {
  std::tie(ctx_, cancel_) = lib::WithCancel(lib::Background());
}

Signotec::~Signotec() {
  // Must come before the waits: it cuts the tasks' pauses short, where Wait() could otherwise sit
  // through the 8 s of the welcome screen.
  cancel_();
  // The initialisation task starts the welcome task: two rounds.
  tasks_.Wait();
  tasks_.Wait();
}

// Initialisation -------------------------------------------------------------

void Signotec::triggerInitialization() {
  std::lock_guard g(initStartMu_);
  if (initStarted_) return;
  initStarted_ = true;
  // ensureInitialized() may run at the same time on another thread. Both go through initOnce_, so
  // one of them does the work and the other waits for it to finish.
  tasks_.Go([this] { std::call_once(initOnce_, [this] { runInitialization(); }); });
}

// Runs the initialisation on the calling thread, or waits for the one in progress. The outcome is
// kept for the life of the object: after a failure, later calls return the same error and the pad
// is not probed again. Setting initStarted_ first keeps a later triggerInitialization() from
// starting a task with nothing to do.
lib::Status Signotec::ensureInitialized() {
  {
    std::lock_guard g(initStartMu_);
    initStarted_ = true;
  }
  std::call_once(initOnce_, [this] { runInitialization(); });
  std::shared_lock g(stateMu_);
  if (initErr_) return *initErr_;
  return {};
}

void Signotec::runInitialization() {
  lib::Status st = initialize();
  std::unique_lock g(stateMu_);
  if (!st.ok()) initErr_ = st.error();
  // Initialisation ends with the pad marked closed, so the first operation opens it anew.
  isConnected_ = false;
}

// Probes the pad under the library lock, which it takes itself; a caller that already holds that
// lock would deadlock. An unreadable size is not an error, while a missing pad or a failed open
// is.
lib::Status Signotec::initialize() {
  std::lock_guard dll(signotecDLLMu());
  auto count = getDeviceCount();
  if (!count.ok()) return lib::Errorf("failed to get device count from DLL: %w", count.status().error());
  if (*count == 0) return lib::Error("no Signotec devices found via DLL");
  debug("Signotec: DLL reports devices available", "count", *count, "requestedIndex", deviceIndex);
  // With two pads attached, indexes 0 and 1 pass, and index 2 gives "out of range (available:
  // 0-1)". The count of 0 has been handled above, so the upper bound in the message is not
  // negative.
  if (deviceIndex < 0 || deviceIndex >= *count) {
    return lib::Errorf("device index %d out of range (available: 0-%d)", deviceIndex, *count - 1);
  }
  if (lib::Status st = connect(deviceIndex); !st.ok()) {
    return lib::Errorf("failed to connect to device at index %d: %w", deviceIndex, st.error());
  }
  auto w = getDisplayWidth();
  // An error and a width of 0 or less are treated alike: displayWidth_ keeps its default of 640.
  // The height below follows the same rule with 480.
  if (w.ok() && *w > 0) {
    {
      std::unique_lock g(stateMu_);
      displayWidth_ = *w;
    }
    debug("Signotec: Display width from device", "width", *w);
  } else {
    debug("Signotec: Warning - Could not get display width, using default", "defaultWidth", 640, "error",
          w.ok() ? std::string("width 0") : w.status().message());
  }
  auto h = getDisplayHeight();
  if (h.ok() && *h > 0) {
    {
      std::unique_lock g(stateMu_);
      displayHeight_ = *h;
    }
    debug("Signotec: Display height from device", "height", *h);
  } else {
    debug("Signotec: Warning - Could not get display height, using default", "defaultHeight", 480, "error",
          h.ok() ? std::string("height 0") : h.status().message());
  }
  int W, H;
  {
    std::shared_lock g(stateMu_);
    W = displayWidth_, H = displayHeight_;
  }
  debug("Signotec: Successfully connected to device", "index", deviceIndex, "displayWidth", W, "displayHeight", H);
  if (lib::Status st = disconnect(); !st.ok()) {
    warn("Signotec: Failed to release device after initialization", "error", st.message());
  }
  // Started only after a successful probe. The task reaches ensureInitialized() through
  // withConnection() and waits there until this call has returned, so it cannot use the pad before
  // the result is stored.
  tasks_.Go([this] { showWelcomeScreen(); });
  return {};
}

lib::Result<int> Signotec::getDisplayWidth() {
  void* fn = g_fn.getWidth.load();
  if (fn == nullptr) return lib::Error("STDisplayGetWidth not available");
  return static_cast<int>(callWords(fn));
}

lib::Result<int> Signotec::getDisplayHeight() {
  void* fn = g_fn.getHeight.load();
  if (fn == nullptr) return lib::Error("STDisplayGetHeight not available");
  return static_cast<int>(callWords(fn));
}

// Connection -------------------------------------------------------------------

bool Signotec::isCurrentlyConnected() const {
  std::shared_lock g(stateMu_);
  return isConnected_;
}

// Takes connMu_, which withConnection() holds for a whole operation including its closing pause,
// so this call can wait for as long as that operation lasts.
bool Signotec::IsActive() {
  std::lock_guard g(connMu_);
  return holdConnection_ || isCurrentlyConnected();
}

// Callers hold the library lock. A nonzero return code is a failure and leaves the state
// untouched; success records the opening time and clears ready_, so the settling wait starts again
// for each new connection.
lib::Status Signotec::connect(int index) {
  void* fn = g_fn.open.load();
  if (fn == nullptr) return lib::Error("STDeviceOpen not available");
  if (const std::intptr_t rc = callWords(fn, index, 1); rc != 0) {
    return lib::Errorf("failed to open device %d: error code %d", index, static_cast<long long>(rc));
  }
  {
    std::unique_lock g(stateMu_);
    isConnected_ = true;
    connectedAt_ = Clock().Now();
  }
  std::lock_guard r(readyMu_);
  ready_ = false;
  return {};
}

// Does nothing for a pad that is already closed. If the library refuses to close it, isConnected_
// stays true and the next operation uses the connection as it is instead of opening it again.
lib::Status Signotec::disconnect() {
  if (!isCurrentlyConnected()) return {};
  void* fn = g_fn.close.load();
  if (fn == nullptr) return lib::Error("STDeviceClose not available");
  if (const std::intptr_t rc = callWords(fn, deviceIndex); rc != 0) {
    return lib::Errorf("failed to close device: error code %d", static_cast<long long>(rc));
  }
  {
    std::unique_lock g(stateMu_);
    isConnected_ = false;
    connectedAt_.reset();
  }
  std::lock_guard r(readyMu_);
  ready_ = false;
  return {};
}

// Waits until the pad has been open for at least d, then remembers that, so further calls on the
// same connection return at once. With d = 400 ms and a pad opened 150 ms ago it sleeps 250 ms;
// after 400 ms or more it does not sleep.
lib::Status Signotec::waitUntilReady(lib::Duration d) {
  {
    std::lock_guard r(readyMu_);
    if (ready_) return {};
  }
  bool connected;
  std::optional<lib::Time> at;
  {
    std::shared_lock g(stateMu_);
    connected = isConnected_;
    at = connectedAt_;
  }
  if (!connected) return lib::Error("Signotec tablet is not connected");
  const lib::Time now = Clock().Now();
  // Without a recorded opening time the difference is zero, which gives the full wait.
  const lib::Duration passed = now.Sub(at.value_or(now));
  if (passed < d) (void)Clock().SleepFor(d - passed, *ctx_);
  std::lock_guard r(readyMu_);
  ready_ = true;
  return {};
}

// Runs op on the calling thread, with the pad open and both locks held. op must not call
// withConnection() or ensureInitialized()'s first run, and must not take connMu_, because these
// mutexes are not recursive. The result is that of op; a failed close is only logged.
lib::Status Signotec::withConnection(const std::function<lib::Status()>& op) {
  // Has to come before the library lock, because initialize() takes that same lock.
  if (lib::Status st = ensureInitialized(); !st.ok()) return st;
  std::lock_guard dll(signotecDLLMu());
  std::lock_guard conn(connMu_);
  // True when an earlier operation left the pad open, as a QR code on show does. Such a connection
  // is not closed here unless forceClose_ asks for it.
  const bool wasConnected = isCurrentlyConnected();
  if (!wasConnected) {
    if (lib::Status st = connect(deviceIndex); !st.ok()) return st;
  }
  lib::Status result = op();
  // Holding wins over closing. A backlight change on a closed pad opens it, runs, pauses 200 ms
  // and closes; the same change while a QR code is on show leaves the pad open. ClearDisplay()
  // drops the hold and sets forceClose_, so a pad that was already open is closed too, after its
  // longer delay.
  if (holdConnection_) {
    debug("Signotec: Keeping connection open (holdConnection active)");
  } else if (!wasConnected || (forceClose_ && isCurrentlyConnected())) {
    (void)Clock().SleepFor(pendingCloseDelay_ > lib::Duration::zero() ? pendingCloseDelay_ : kCloseDelay, *ctx_);
    if (lib::Status st = disconnect(); !st.ok()) warn("Signotec: Error disconnecting after operation", "error", st.message());
  }
  // The close request serves one operation only; the next one falls back to the 200 ms delay.
  forceClose_ = false;
  if (pendingCloseDelay_ > lib::Duration::zero() && !holdConnection_) pendingCloseDelay_ = lib::Duration::zero();
  return result;
}

// Pictures ---------------------------------------------------------------------

void Signotec::displayCommandArrived() {
  // Both flags change under one lock, so the welcome task sees the command either completely or
  // not at all. Nothing in the class sets welcomeWithdrawn_ back to false: after one display
  // command, a welcome screen not yet drawn stays away for good.
  std::lock_guard g(welcomeScreenActiveMu_);
  welcomeScreenActive_ = false;
  welcomeWithdrawn_ = true;
}

bool Signotec::WelcomeScreenOnShow() {
  std::lock_guard g(welcomeScreenActiveMu_);
  return welcomeScreenActive_;
}

bool Signotec::welcomeWithdrawn() {
  std::lock_guard g(welcomeScreenActiveMu_);
  return welcomeWithdrawn_;
}

lib::Status Signotec::displayImageFromFile(const std::string& path, int x, int y) {
  if (!isCurrentlyConnected()) return lib::Error("device not connected");
  void* fn = g_fn.setImageFromFile.load();
  if (fn == nullptr) return lib::Error("STDisplaySetImageFromFile not available");
  auto wide = toUTF16(path);
  if (!wide.ok()) return lib::Errorf("failed to convert path to UTF-16: %w", wide.status().error());
  // The library gets a bare pointer into wide, which therefore has to live until the call returns.
  if (const std::intptr_t rc = callWords(fn, x, y, word(wide->c_str())); rc != 0) {
    return lib::Errorf("failed to set image from file: error code %d", static_cast<long long>(rc));
  }
  return {};
}

lib::Status Signotec::ShowQRCode(const std::string& text, const std::vector<std::string>& texts, int x, int y) {
  displayCommandArrived();
  if (lib::Status st = ensureInitialized(); !st.ok()) return lib::Errorf("device not available: %w", st.error());
  int W, H;
  {
    std::shared_lock g(stateMu_);
    W = displayWidth_, H = displayHeight_;
  }
  {
    std::lock_guard c(connMu_);
    // Set before ShowImage(), because withConnection() reads it right after drawing to decide
    // whether the pad stays open. Clearing the other two fields cancels a close still requested by
    // ClearDisplay().
    holdConnection_ = true;
    forceClose_ = false;
    pendingCloseDelay_ = lib::Duration::zero();
  }
  auto canvas = whiteCanvas(W, H);
  // The code's side is the display height: on a 640 by 480 pad it takes 480 pixels, which leaves
  // 160 columns of the canvas width.
  if (lib::Status st = drawQRSquare(*canvas, text, 0, 0, H); !st.ok()) return st;
  auto face = loadFont(16);
  if (!face.ok()) return face.status();
  // Stops at the shorter of the two lists: a fourth text is dropped, and with fewer texts the
  // remaining baselines stay unused.
  for (std::size_t i = 0; i < texts.size() && i < std::size(kLabelBaselines); ++i) {
    addScreenLabel(*canvas, H, kLabelBaselines[i], texts[i], **face);
  }
  debug("Signotec: Generating QR code", "qrSize", H, "displayWidth", W, "displayHeight", H);
  return ShowImage(*canvas, x, y);
}

lib::Status Signotec::ShowImage(const server::Image& img, int x, int y) {
  displayCommandArrived();
  if (lib::Status st = ensureInitialized(); !st.ok()) return lib::Errorf("device not available: %w", st.error());
  int W, H;
  {
    std::shared_lock g(stateMu_);
    W = displayWidth_, H = displayHeight_;
  }
  const int w = img.width(), h = img.height();
  // Written before any lock is taken, so other pads are not held up by the encoding. The file
  // object stays in scope until withConnection() has returned, as the library reads the picture by
  // its path.
  auto file = saveTempPNG("signotec_qr", img);
  if (!file.ok()) return lib::Errorf("failed to save image to temp file: %w", file.status().error());
  const std::string path = (*file)->path();
  return withConnection([&]() -> lib::Status {
    if (lib::Status st = waitUntilReady(kSettle); !st.ok()) return st;
    debug("Signotec: Displaying image", "imageWidth", w, "imageHeight", h, "posX", x, "posY", y, "displayWidth", W,
          "displayHeight", H);
    // Only a log entry; the picture is sent all the same. On a pad 640 wide, a picture 640 wide at
    // x = 10 reaches 650 and is reported.
    if (x + w > W || y + h > H) {
      debug("Signotec: Warning - Image may exceed display bounds", "imageWidth", w, "imageHeight", h, "posX", x, "posY",
            y, "displayWidth", W, "displayHeight", H);
    }
    if (lib::Status st = displayImageFromFile(path, x, y); !st.ok()) {
      return lib::Errorf("failed to display image: %w", st.error());
    }
    debug("Signotec: Successfully displayed image on device");
    return {};
  });
}

lib::Status Signotec::ClearDisplay() {
  displayCommandArrived();
  debug("Signotec: Resetting display to default state");
  {
    // Set before the operation starts, as withConnection() reads these fields once the white
    // picture is drawn. The 2 s delay comes on top of the 200 ms pause inside the operation.
    std::lock_guard c(connMu_);
    holdConnection_ = false;
    forceClose_ = true;
    pendingCloseDelay_ = kClearCloseDelay;
  }
  return withConnection([&]() -> lib::Status {
    if (lib::Status st = waitUntilReady(kSettle); !st.ok()) return st;
    int W, H;
    {
      std::shared_lock g(stateMu_);
      W = displayWidth_, H = displayHeight_;
    }
    // The blank picture has the full size of the display and is placed at 0, 0, so it covers
    // whatever was shown.
    auto file = saveTempPNG("signotec_qr", *whiteCanvas(W, H));
    if (!file.ok()) return lib::Errorf("failed to create blank image: %w", file.status().error());
    if (lib::Status st = displayImageFromFile((*file)->path(), 0, 0); !st.ok()) {
      return lib::Errorf("failed to clear display: %w", st.error());
    }
    (void)Clock().SleepFor(kCloseDelay, *ctx_);
    debug("Signotec: Display reset to default state");
    return {};
  });
}

// Backlight --------------------------------------------------------------------

lib::Status Signotec::SetBacklight(bool enabled, int brightness) {
  // Checked before withConnection(), so a library without this export gives its error without the
  // pad being opened.
  void* fn = g_fn.setBacklight.load();
  if (fn == nullptr) return lib::Error("STDisplaySetBacklight not available in this version of STPadLib.dll");
  return withConnection([&]() -> lib::Status {
    if (lib::Status st = waitUntilReady(kSettle); !st.ok()) return st;
    // The percentage is reduced to four steps: disabled is 0 whatever the brightness, up to 50 is
    // 1, 51 to 99 is 2, and 100 or more is 3. An enabled backlight with brightness 0 still gets
    // level 1.
    const int level = !enabled ? 0 : brightness <= 50 ? 1 : brightness <= 99 ? 2 : 3;
    if (const std::intptr_t rc = callWords(fn, level); rc != 0) {
      return lib::Errorf("failed to set backlight: error code %d", static_cast<long long>(rc));
    }
    debug("Signotec: Backlight set", "enabled", enabled, "brightness", brightness, "sdkValue", level);
    return {};
  });
}

lib::Result<bool> Signotec::GetBacklight() {
  void* fn = g_fn.getBacklight.load();
  if (fn == nullptr) return lib::Error("STDisplayGetBacklight not available in this version of STPadLib.dll");
  bool on = false;
  lib::Status st = withConnection([&]() -> lib::Status {
    on = callWords(fn) != 0;
    return {};
  });
  // The value in on counts only if the operation ran; when initialising or opening failed it is
  // still its initial false, so the error is returned instead.
  if (!st.ok()) return st.error();
  debug("Signotec: Backlight status", "enabled", on);
  return on;
}

// Welcome screen ---------------------------------------------------------------

void Signotec::showWelcomeScreen() {
  // The pause returns false when the pad object is going away; nothing has been registered yet, so
  // there is nothing to undo.
  if (!Clock().SleepFor(kWelcomePause, *ctx_)) return;
  auto [wctx, wcancel] = lib::WithCancel(ctx_);
  std::uint64_t id;
  {
    std::lock_guard g(welcomeScreenIDMu_);
    // Marks this run as the newest. At the end a run clears welcomeScreenCancel_ only if its
    // number is still current, so that it does not remove the cancel function of a later run.
    id = ++welcomeScreenID_;
  }
  {
    std::lock_guard g(welcomeScreenCancelMu_);
    if (welcomeScreenCancel_) welcomeScreenCancel_();
    welcomeScreenCancel_ = wcancel;
  }
  if (welcomeWithdrawn()) {
    // A picture was asked for already: the pad is not even opened for it.
    debug("Signotec: Welcome screen cancelled before display");
  } else {
    (void)withConnection([&, wctx = wctx]() -> lib::Status {
      // Checked again because withConnection() may have waited long for the library lock, for
      // example behind another pad, and a command may have come meanwhile.
      if (wctx->Done() || welcomeWithdrawn()) {
        debug("Signotec: Welcome screen cancelled before display");
        return {};
      }
      int W, H;
      {
        std::shared_lock g(stateMu_);
        W = displayWidth_, H = displayHeight_;
      }
      debug("Signotec: Displaying welcome screen", "width", W, "height", H);
      // Drawn before the settling wait, so the time it takes counts towards the 400 ms: if it
      // takes 100 ms, about 300 ms remain to be waited.
      auto file = saveTempPNG("signotec_qr", *GenerateWelcomeScreen(W, H, DriverVersion()));
      if (!file.ok()) {
        warn("Signotec: Failed to create welcome screen image", "error", file.status().message());
        return {};
      }
      if (lib::Status st = waitUntilReady(kSettle); !st.ok()) {
        warn("Signotec: Welcome screen readiness wait failed", "error", st.message());
        return {};
      }
      // A picture asked for during the settling wait comes instead. The
      // screen counts as on show from here, so a command that arrives while
      // it is drawn finds it and ends it.
      bool withdrawn;
      {
        std::lock_guard g(welcomeScreenActiveMu_);
        withdrawn = welcomeWithdrawn_;
        if (!withdrawn) welcomeScreenActive_ = true;
      }
      if (wctx->Done() || withdrawn) {
        debug("Signotec: Welcome screen cancelled before display");
        std::lock_guard g(welcomeScreenActiveMu_);
        welcomeScreenActive_ = false;
        return {};
      }
      if (lib::Status st = displayImageFromFile((*file)->path(), 0, 0); !st.ok()) {
        warn("Signotec: Failed to display welcome screen", "error", st.message());
        std::lock_guard g(welcomeScreenActiveMu_);
        welcomeScreenActive_ = false;
        return {};
      }
      // Runs inside the operation, so the pad stays open while the screen is shown;
      // withConnection() closes it afterwards. Cancelling wctx or its parent ctx_ ends the pause
      // early.
      if (!Clock().SleepFor(kWelcomeShown, *wctx)) {
        debug("Signotec: Welcome screen cancelled during display");
        std::lock_guard g(welcomeScreenActiveMu_);
        welcomeScreenActive_ = false;
        return {};
      }
      bool was;
      {
        std::lock_guard g(welcomeScreenActiveMu_);
        // Read and cleared in one step. Finding false here means displayCommandArrived() cleared
        // the flag during the pause, which is how an interruption is told from a normal end.
        was = welcomeScreenActive_;
        welcomeScreenActive_ = false;
      }
      if (!was) debug("Signotec: Welcome screen was interrupted by another command");
      return {};
    });
  }
  bool current;
  {
    std::lock_guard g(welcomeScreenIDMu_);
    current = welcomeScreenID_ == id;
  }
  if (current) {
    std::lock_guard g(welcomeScreenCancelMu_);
    welcomeScreenCancel_ = nullptr;
  }
}

// Closing and the record's view ---------------------------------------------------

lib::Status Signotec::Close() {
  if (!isCurrentlyConnected()) return {};
  {
    std::lock_guard g(welcomeScreenActiveMu_);
    welcomeScreenActive_ = false;
  }
  {
    std::lock_guard r(readyMu_);
    // Cleared here already, so the next use waits for settling again even if disconnect() fails.
    ready_ = false;
  }
  return disconnect();
}

std::map<std::string, json::Value> Signotec::GetInfo() const {
  // Starts the initialisation in the background and does not wait for it. An early call can
  // therefore still report the default 640 by 480, while a later one has the size read from the
  // pad, or an "error" entry if the initialisation failed.
  const_cast<Signotec*>(this)->triggerInitialization();
  std::shared_lock g(stateMu_);
  std::map<std::string, json::Value> info{{"type", kSignotec},
                                          {"is_connected", isConnected_},
                                          {"display_width", displayWidth_},
                                          {"display_height", displayHeight_}};
  if (initErr_) info["error"] = initErr_->message();
  return info;
}

}  // namespace kestova::driver::devices
