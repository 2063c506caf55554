/*
 * Shows pictures on a Wacom STU pad and controls its backlight through vendor library functions
 * looked up at run time. A picture passes from ShowImage through withConnection, which holds
 * connMu_ and opens the pad if needed, to writeImageToWacom, which has it laid out on a white
 * canvas, packed to 1 bit per pixel and sent. Open instead leaves the pad open and starts a
 * background task that draws a welcome screen. If no picture command comes while that screen is
 * up, the task blanks the pad and closes it. Picture commands raise the welcome flags before they
 * wait for connMu_, so the task can see them while it holds that lock.
 */
#include "driver/devices/wacom.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "driver/devices/log.h"
#include "driver/devices/pad_library.h"
#include "driver/devices/welcome_screen.h"
#include "lib/format.h"
#include "logging/logger.h"

namespace kestova::driver::devices {

namespace {

using namespace std::chrono_literals;

std::string hex16(std::uint16_t v) { return lib::Sprintf("0x%04X", static_cast<unsigned>(v)); }

// The library and its exports, written under g_loadMu and read by the
// tablets' operations without it.
std::mutex g_loadMu;
void* g_handle = nullptr;  // guarded by g_loadMu
struct Exports {
  std::atomic<void*> createInterface{nullptr}, freeInterface{nullptr}, createTablet{nullptr}, freeTablet{nullptr};
  std::atomic<void*> attach{nullptr}, disconnect{nullptr}, getCapability{nullptr}, getInformation{nullptr};
  std::atomic<void*> writeImage{nullptr}, setBacklight{nullptr}, getBacklight{nullptr};
};
Exports g_fn;

// Ties an export's name to its slot in g_fn. Loading and resetting both walk kNames, so an export
// added to Exports without a row there keeps a null slot and its feature reports itself as not
// available.
struct Name {
  const char* name;
  std::atomic<void*>* slot;
};
const Name kNames[] = {
    {"WacomGSS_UsbInterface_create_2_wc", &g_fn.createInterface},
    {"WacomGSS_Interface_free", &g_fn.freeInterface},
    {"WacomGSS_Tablet_create_1", &g_fn.createTablet},
    {"WacomGSS_Tablet_free", &g_fn.freeTablet},
    {"WacomGSS_Tablet_attach", &g_fn.attach},
    {"WacomGSS_Tablet_disconnect", &g_fn.disconnect},
    {"WacomGSS_Tablet_getCapability", &g_fn.getCapability},
    {"WacomGSS_Tablet_getInformation", &g_fn.getInformation},
    {"WacomGSS_Tablet_writeImage", &g_fn.writeImage},
    {"WacomGSS_Tablet_setBacklightBrightness", &g_fn.setBacklight},
    {"WacomGSS_Tablet_getBacklightBrightness", &g_fn.getBacklight},
};

// The library's records that the driver reads.
struct wacomGSS_Capability {
  std::uint16_t screenWidth;
  std::uint16_t screenHeight;
};
// This size is passed to the library along with the request, so an added field or padding would
// change what is asked for.
static_assert(sizeof(wacomGSS_Capability) == 4);
struct wacomGSS_Information {
  char modelName[64];
};
static_assert(sizeof(wacomGSS_Information) == 64);

struct Model {
  std::uint16_t pid;
  const char* name;
  int width, height;
};
// Fallback names and sizes by USB product ID, used until the tablet itself reports better values
// in openWacomDevice.
constexpr Model kModels[] = {
    {0x00A1, "Wacom STU-500", 640, 480},  {0x00A2, "Wacom STU-300", 396, 100},
    {0x00A3, "Wacom STU-520A", 800, 480}, {0x00A4, "Wacom STU-430", 320, 200},
    {0x00A5, "Wacom STU-530", 800, 480},  {0x00A6, "Wacom STU-430V", 320, 200},
    {0x00A8, "Wacom STU-540", 800, 480},
};

// Returns null for a product ID outside the table; callers then keep the size they have and build
// a generic name.
const Model* modelOf(std::uint16_t pid) {
  for (const Model& m : kModels)
    if (m.pid == pid) return &m;
  return nullptr;
}

// getModelNameByProductID
std::string getModelNameByProductID(std::uint16_t pid) {
  if (const Model* m = modelOf(pid)) return m->name;
  // A product ID without a row, such as 0x00A7, gives "Wacom STU (PID: 0x00A7)".
  return lib::Sprintf("Wacom STU (PID: 0x%04X)", static_cast<unsigned>(pid));
}

}  // namespace

// Loads the library at most once until a reset; a failed load leaves g_handle null, so the next
// call tries again. An absent export is not an error here: its slot stays null, and the code that
// needs it checks for that.
lib::Status loadWacomLibrary() {
  std::lock_guard g(g_loadMu);
  if (g_handle != nullptr) return {};
  std::string from;
  auto h = loadPadLibrary("libwgssSTU.so", &from);
  if (!h.ok()) {
    return lib::Errorf("failed to load wgssSTU.dll: %w (make sure Wacom STU SDK is installed)", h.status().error());
  }
  g_handle = *h;
  debug("Wacom: Loaded DLL", "path", from);
  for (const Name& n : kNames) {
    void* p = padSymbol(g_handle, n.name);
    if (p == nullptr) {
      debug("Wacom: SDK function not available", "function", n.name);
      continue;
    }
    n.slot->store(p);
  }
  debug("Wacom: SDK DLL loaded successfully");
  return {};
}

void resetWacomLibraryForTest() {
  std::lock_guard g(g_loadMu);
  // With the handle null, the next loadWacomLibrary no longer returns early, and closeWacomDevice
  // stops calling into the library.
  g_handle = nullptr;
  for (const Name& n : kNames) n.slot->store(nullptr);
}

std::vector<std::uint8_t> encode1BitImage(const server::Image& canvas) {
  const int W = canvas.width(), H = canvas.height();
  // Rounds up to whole bytes, so a row whose width is not a multiple of 8 ends in unused zero
  // bits. For 396 by 100 pixels a row takes 403 / 8 = 50 bytes and the picture 5000.
  const int row = (W + 7) / 8;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(row) * H, 0);
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      const std::uint8_t* p = canvas.pixel(x, y);
      // Multiplying by 257 stretches 0..255 to exactly 0..65535, since 255 * 257 = 65535. The
      // weights below add up to 1000, so a grey pixel keeps its value: grey 127 gives 32639 and
      // stays dark, grey 128 gives 32896 and turns light. The fourth byte of the pixel is not
      // looked at.
      const std::uint64_t r = p[0] * 257u, g = p[1] * 257u, b = p[2] * 257u;
      if ((299 * r + 587 * g + 114 * b) / 1000 >= 32768) {
        // Pixel x = 10 lands in byte 1 of its row, under the mask 0x80 >> 2 = 0x20.
        out[static_cast<std::size_t>(y) * row + x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
      }
    }
  }
  return out;
}

Wacom::Wacom(std::string path, std::uint16_t vid, std::uint16_t pid)
    : VendorID(vid), ProductID(pid), DevicePath(std::move(path)) {
  std::tie(ctx_, cancel_) = lib::WithCancel(lib::Background());
  debug("Wacom: Detected tablet", "path", DevicePath, "vendorID", hex16(vid), "productID", hex16(pid));
}

// The welcome task holds a bare this pointer, so the members must outlive it. Cancelling first
// cuts its sleeps short; waiting alone could last for the whole time the welcome screen is on
// show.
Wacom::~Wacom() {
  cancel_();
  tasks_.Wait();
}

std::shared_ptr<Wacom> NewWacom(const std::string& path, std::uint16_t vid, std::uint16_t pid) {
  return std::make_shared<Wacom>(path, vid, pid);
}

// Copies both values under one lock, so that a width from before a reopen is not paired with a
// height from after it.
void Wacom::size(int* w, int* h) const {
  std::lock_guard g(infoMu_);
  *w = displayWidth_;
  *h = displayHeight_;
}

// Library objects ---------------------------------------------------------------

lib::Status Wacom::openWacomDevice() {
  if (lib::Status st = loadWacomLibrary(); !st.ok()) return lib::Errorf("failed to load Wacom SDK: %w", st.error());
  int W, H;
  std::string model = getModelNameByProductID(ProductID);
  {
    std::lock_guard g(infoMu_);
    modelName_ = model;
    // An unknown product ID leaves the size as it was, which is 800 by 480 on the first open.
    if (const Model* m = modelOf(ProductID)) displayWidth_ = m->width, displayHeight_ = m->height;
    W = displayWidth_, H = displayHeight_;
  }
  void* create = g_fn.createInterface.load();
  void* createTablet = g_fn.createTablet.load();
  void* attach = g_fn.attach.load();
  void* freeInterface = g_fn.freeInterface.load();
  void* freeTablet = g_fn.freeTablet.load();
  // The two free functions are required up front as well, because the failure paths below have to
  // undo what was already created.
  if (create == nullptr || createTablet == nullptr || attach == nullptr || freeInterface == nullptr ||
      freeTablet == nullptr) {
    debug("Wacom: SDK functions not available, using defaults", "model", model, "width", W, "height", H);
    return {};
  }
  auto path = toUTF16(DevicePath);
  if (!path.ok()) {
    warn("Wacom: Failed to convert device path", "error", path.status().message());
    return {};
  }
  // Kept in locals until the attach has succeeded, so the members never hold a tablet that is only
  // half set up.
  std::intptr_t intf = 0, tablet = 0;
  if (const std::intptr_t rc = callWords(create, word(path->c_str()), 0, 1, word(&intf)); rc != 0) {
    warn("Wacom: Failed to create USB interface", "errorCode", static_cast<long long>(rc));
    return {};
  }
  if (const std::intptr_t rc = callWords(createTablet, word(&tablet)); rc != 0) {
    (void)callWords(freeInterface, intf);
    warn("Wacom: Failed to create tablet", "errorCode", static_cast<long long>(rc));
    return {};
  }
  if (const std::intptr_t rc = callWords(attach, tablet, intf); rc != 0) {
    (void)callWords(freeTablet, tablet);
    (void)callWords(freeInterface, intf);
    warn("Wacom: Failed to attach interface", "errorCode", static_cast<long long>(rc));
    return {};
  }
  tabletHandle_ = tablet;
  interfaceHandle_ = intf;
  if (void* fn = g_fn.getCapability.load()) {
    const wacomGSS_Capability* cap = nullptr;
    // The library hands back a pointer to its record. A failed call or a null pointer keeps the
    // size taken from the product ID.
    if (callWords(fn, tablet, sizeof(wacomGSS_Capability), word(&cap)) == 0 && cap != nullptr) {
      {
        std::lock_guard g(infoMu_);
        displayWidth_ = cap->screenWidth;
        displayHeight_ = cap->screenHeight;
        W = displayWidth_, H = displayHeight_;
      }
      debug("Wacom: Got capability from tablet", "width", W, "height", H);
    }
  }
  if (void* fn = g_fn.getInformation.load()) {
    const wacomGSS_Information* info = nullptr;
    if (callWords(fn, tablet, sizeof(wacomGSS_Information), word(&info)) == 0 && info != nullptr) {
      // The search stops at the end of the 64-byte field, so a name without a terminator is never
      // read past it; such a name is ignored and the earlier one stays.
      const void* nul = std::memchr(info->modelName, '\0', sizeof info->modelName);
      if (nul != nullptr) {
        model.assign(info->modelName, static_cast<const char*>(nul) - info->modelName);
        std::lock_guard g(infoMu_);
        modelName_ = model;
      }
      debug("Wacom: Got information from tablet", "model", model);
    }
  }
  debug("Wacom: Device opened successfully via SDK", "model", model, "width", W, "height", H, "tabletHandle",
        static_cast<long long>(tablet), "interfaceHandle", static_cast<long long>(intf));
  return {};
}

// Runs under the caller's connMu_ and leaves isOpen_ for the caller to clear. A failing disconnect
// is only logged, so that freeing the tablet is still tried.
void Wacom::closeWacomDevice() {
  const std::intptr_t tablet = tabletHandle_.load();
  debug("Wacom: Closing device", "path", DevicePath, "tabletHandle", static_cast<long long>(tablet), "interfaceHandle",
        static_cast<long long>(interfaceHandle_));
  bool loaded;
  {
    // g_loadMu is held just for this look at the handle, not during the library calls that follow.
    std::lock_guard g(g_loadMu);
    loaded = g_handle != nullptr;
  }
  if (tablet != 0 && loaded) {
    if (void* fn = g_fn.disconnect.load()) {
      try {
        if (const std::intptr_t rc = callWords(fn, tablet); rc != 0) {
          warn("Wacom: Tablet_disconnect failed", "errorCode", static_cast<long long>(rc));
        } else {
          debug("Wacom: Tablet_disconnect successful");
        }
      } catch (...) {
        warn("Wacom: Tablet_disconnect panicked", "error", "exception in library call");
      }
    }
    if (void* fn = g_fn.freeTablet.load()) {
      try {
        if (const std::intptr_t rc = callWords(fn, tablet); rc != 0) {
          warn("Wacom: Tablet_free failed", "errorCode", static_cast<long long>(rc));
        } else {
          debug("Wacom: Tablet_free successful");
        }
      } catch (...) {
        warn("Wacom: Tablet_free panicked", "error", "exception in library call");
      }
      // Forgotten whatever the free returned, so a second close does not pass the same handle to
      // the library again.
      tabletHandle_ = 0;
    }
  }
  if (interfaceHandle_ != 0) {
    // Freeing the interface of a tablet that was attached to it is not
    // safe in the library: the handle is only forgotten.
    debug("Wacom: Skipping Interface_free (causes access violation), marking handle as freed", "interfaceHandle",
          static_cast<long long>(interfaceHandle_));
    interfaceHandle_ = 0;
  }
  debug("Wacom: Device closed successfully", "path", DevicePath);
}

// Runs op with the tablet open and puts the connection back as it found it: a pad that was open
// stays open, one that was closed is closed again even when op fails. connMu_ is held throughout
// and is not recursive, so op may call writeImageToWacom or the backlight level methods, but not a
// public method that takes the lock itself.
lib::Status Wacom::withConnection(const std::function<lib::Status()>& op) {
  std::lock_guard c(connMu_);
  if (deviceRemoved_) return lib::Errorf("wacom device %s has been removed", DevicePath);
  const bool wasOpen = isOpen_.load();
  if (!wasOpen) {
    debug("Wacom: Opening tablet for operation", "path", DevicePath);
    if (lib::Status st = openWacomDevice(); !st.ok()) return lib::Errorf("failed to open Wacom device: %w", st.error());
    isOpen_ = true;
  }
  lib::Status result = op();
  if (!wasOpen) {
    debug("Wacom: Releasing tablet after operation", "path", DevicePath);
    closeWacomDevice();
    isOpen_ = false;
  }
  return result;
}

// Pictures ----------------------------------------------------------------------

std::vector<std::uint8_t> Wacom::encodeImageForWacom(const server::Image& img) const {
  int W, H;
  size(&W, &H);
  auto canvas = whiteCanvas(W, H);
  // A 320 by 200 picture on an 800 by 480 screen starts at (240, 140). For a larger picture the
  // offset stops at 0 and the copied area is limited to the screen, so a 1000-pixel-wide picture
  // loses its right 200 columns.
  const int dx = std::max(0, (W - img.width()) / 2), dy = std::max(0, (H - img.height()) / 2);
  const int w = std::min(img.width(), W - dx), h = std::min(img.height(), H - dy);
  // Copies whole rows at 4 bytes per pixel; the white canvas remains visible around the picture.
  for (int y = 0; y < h; ++y) std::memcpy(canvas->pixel(dx, dy + y), img.pixel(0, y), static_cast<std::size_t>(w) * 4);
  return encode1BitImage(*canvas);
}

lib::Status Wacom::writeImageToWacom(const server::Image& img) {
  const std::vector<std::uint8_t> bytes = encodeImageForWacom(img);
  debug("Wacom: Image encoded for tablet", "bytes", static_cast<long long>(bytes.size()), "width", img.width(),
        "height", img.height());
  const std::intptr_t tablet = tabletHandle_.load();
  // An open that succeeded without reaching the tablet ends up here, so this check is what turns
  // it into an error for the caller.
  if (tablet == 0) return lib::Error("tablet not connected");
  void* fn = g_fn.writeImage.load();
  if (fn == nullptr) return lib::Error("image write not available");
  // No bytes come out when the width or height is 0, which can happen if the tablet reports such a
  // size.
  if (bytes.empty()) return lib::Error("display size unknown");
  if (const std::intptr_t rc = callWords(fn, tablet, 0, word(bytes.data()), bytes.size()); rc != 0) {
    return lib::Errorf("failed to write image to tablet (error code: %d)", static_cast<long long>(rc));
  }
  debug("Wacom: Image written successfully via SDK");
  return {};
}

// Must run before the caller waits for connMu_. The welcome task holds that lock during its short
// pause and reads these flags right after it, so a command already waiting for the lock still
// keeps the welcome screen from being drawn. welcomeWithdrawn_ is not reset afterwards, so later
// opens of this object skip the welcome screen too.
void Wacom::displayCommandArrived() {
  std::lock_guard g(welcomeScreenActiveMu_);
  welcomeScreenActive_ = false;
  welcomeWithdrawn_ = true;
}

bool Wacom::welcomeWithdrawn() {
  std::lock_guard g(welcomeScreenActiveMu_);
  return welcomeWithdrawn_;
}

lib::Status Wacom::ShowQRCode(const std::string& text, const std::vector<std::string>&, int x, int y) {
  displayCommandArrived();
  int W, H;
  size(&W, &H);
  // Takes 80 per cent of the shorter side, but at least 100 pixels: 800 by 480 gives 384, while
  // 396 by 100 gives 80 and is raised to 100.
  const int side = std::max(100, std::min(W, H) * 80 / 100);
  auto code = whiteCanvas(side, side);
  // A text that cannot be drawn returns before the tablet is opened, though the welcome screen has
  // been withdrawn by then.
  if (lib::Status st = drawQRSquare(*code, text, 0, 0, side); !st.ok()) return st;
  debug("Wacom: Generating QR code", "qrSize", side, "displayWidth", W, "displayHeight", H);
  return ShowImage(*code, x, y);
}

lib::Status Wacom::ShowImage(const server::Image& img, int x, int y) {
  displayCommandArrived();
  return withConnection([&]() -> lib::Status {
    debug("Wacom: Displaying image", "width", img.width(), "height", img.height(), "posX", x, "posY", y);
    if (lib::Status st = writeImageToWacom(img); !st.ok()) {
      return lib::Errorf("failed to write image to tablet: %w", st.error());
    }
    return {};
  });
}

lib::Status Wacom::ClearDisplay() {
  displayCommandArrived();
  debug("Wacom: Clearing display");
  int W, H;
  size(&W, &H);
  return ShowImage(*whiteCanvas(W, H), 0, 0);
}

// Backlight -----------------------------------------------------------------------

lib::Status Wacom::SetBacklight(bool enabled, int brightness) {
  // The upper limit also keeps the scaled value in setBacklightLevel within 16 bits, as 100
  // becomes exactly 65535.
  brightness = std::clamp(brightness, 0, 100);
  return withConnection([&]() -> lib::Status {
    debug("Wacom: Setting backlight", "enabled", enabled, "brightness", brightness);
    return setBacklightLevel(enabled, brightness);
  });
}

lib::Status Wacom::setBacklightLevel(bool enabled, int brightness) {
  const std::intptr_t tablet = tabletHandle_.load();
  if (tablet == 0) return lib::Error("tablet not connected");
  void* fn = g_fn.setBacklight.load();
  if (fn == nullptr) return lib::Error("backlight control not available");
  // Scales per cent to the library's 16-bit range: 80 becomes 80 * 65535 / 100 = 52428. Switching
  // off sends 0 whatever the brightness.
  const auto value = static_cast<std::uint16_t>(enabled ? brightness * 65535 / 100 : 0);
  if (const std::intptr_t rc = callWords(fn, tablet, value); rc != 0) {
    return lib::Errorf("failed to set backlight brightness (error code: %d)", static_cast<long long>(rc));
  }
  debug("Wacom: Backlight set successfully", "enabled", enabled, "brightness", brightness);
  return {};
}

lib::Result<WacomBacklight> Wacom::GetBacklight() {
  WacomBacklight out;
  // The lambda may write to out by reference because withConnection runs it before returning.
  lib::Status st = withConnection([&]() -> lib::Status {
    auto got = getBacklightLevel();
    if (!got.ok()) return got.status();
    out = *got;
    return {};
  });
  if (!st.ok()) return st.error();
  return out;
}

lib::Result<WacomBacklight> Wacom::getBacklightLevel() {
  const std::intptr_t tablet = tabletHandle_.load();
  if (tablet == 0) return lib::Error("tablet not connected");
  void* fn = g_fn.getBacklight.load();
  if (fn == nullptr) return lib::Error("backlight control not available");
  std::uint16_t value = 0;
  if (const std::intptr_t rc = callWords(fn, tablet, word(&value)); rc != 0) {
    return lib::Errorf("failed to get backlight brightness (error code: %d)", static_cast<long long>(rc));
  }
  // Reverses the scaling with truncation: 52428 gives 80 again, while a non-zero value below 656
  // reads as on with 0 per cent.
  WacomBacklight out{.on = value != 0, .brightness = static_cast<int>(value * 100 / 65535)};
  debug("Wacom: Backlight status", "enabled", out.on, "brightness", out.brightness);
  return out;
}

// Opening, closing, removal ---------------------------------------------------------

lib::Status Wacom::Open() {
  {
    std::lock_guard c(connMu_);
    if (isOpen_) return {};
    debug("Wacom: Opening tablet", "path", DevicePath);
    if (lib::Status st = openWacomDevice(); !st.ok()) return lib::Errorf("failed to open Wacom device: %w", st.error());
    isOpen_ = true;
  }
  std::string model;
  int W, H;
  {
    std::lock_guard g(infoMu_);
    model = modelName_, W = displayWidth_, H = displayHeight_;
  }
  debug("Wacom: Tablet opened successfully", "model", model, "width", W, "height", H);
  // Started after connMu_ has been released, since the task takes that lock itself; Open does not
  // wait for the picture.
  tasks_.Go([this] { showWelcomeScreen(); });
  return {};
}

lib::Status Wacom::Close() {
  std::lock_guard c(connMu_);
  if (isOpen_) {
    {
      std::lock_guard g(welcomeScreenActiveMu_);
      // Tells a welcome task still in its display wait that the screen is no longer its own, so it
      // does not blank or close the pad afterwards. welcomeScreenActiveMu_ is taken inside connMu_
      // here and in the task, so code holding it must not ask for connMu_.
      welcomeScreenActive_ = false;
    }
    debug("Wacom: Closing tablet", "path", DevicePath);
    closeWacomDevice();
    isOpen_ = false;
  }
  tabletHandle_ = 0;
  interfaceHandle_ = 0;
  return {};
}

// Drops the handles without calling the library, as the device is gone. deviceRemoved_ is not
// cleared again, so later calls through withConnection fail at once.
void Wacom::MarkDisconnected() {
  {
    std::lock_guard c(connMu_);
    deviceRemoved_ = true;
    isOpen_ = false;
    tabletHandle_ = 0;
    interfaceHandle_ = 0;
  }
  std::lock_guard g(welcomeScreenActiveMu_);
  welcomeScreenActive_ = false;
}

bool Wacom::IsActive() {
  // withConnection sets isOpen_ for the length of one operation while holding this lock. Waiting
  // for the lock hides that brief opening, at the price of blocking until the operation is done.
  std::lock_guard c(connMu_);
  return isOpen_.load();
}

// Does not take connMu_, so it does not wait for a running library call. A pad counts as connected
// only with a tablet handle as well, because an open can succeed without one.
std::map<std::string, json::Value> Wacom::GetInfo() const {
  std::lock_guard g(infoMu_);
  return {{"type", kWacom},
          {"path", DevicePath},
          {"vendor_id", hex16(VendorID)},
          {"product_id", hex16(ProductID)},
          {"model", modelName_},
          {"is_connected", isOpen_.load() && tabletHandle_.load() != 0},
          {"display_width", displayWidth_},
          {"display_height", displayHeight_}};
}

// Welcome screen ----------------------------------------------------------------------

void Wacom::showWelcomeScreen() {
  // False means that the object is being destroyed; nothing has been registered yet, so there is
  // nothing to undo.
  if (!Clock().SleepFor(500ms, *ctx_)) return;
  auto [wctx, wcancel] = lib::WithCancel(ctx_);
  std::uint64_t id;
  {
    std::lock_guard g(welcomeScreenIDMu_);
    // Numbers this run, so that its last step can tell whether a newer one has started since.
    id = ++welcomeScreenID_;
  }
  {
    std::lock_guard g(welcomeScreenCancelMu_);
    // A newer run ends the waiting of the one before it, for example after a Close and a second
    // Open.
    if (welcomeScreenCancel_) welcomeScreenCancel_();
    welcomeScreenCancel_ = wcancel;
  }
  int W, H;
  size(&W, &H);
  debug("Wacom: Displaying welcome screen", "width", W, "height", H);
  // Wrapped in a lambda so that its early returns still reach the clean-up of the cancel function
  // below.
  [&, wctx = wctx] {
    {
      std::unique_lock c(connMu_);
      if (deviceRemoved_) return;
      if (!isOpen_) {
        warn("Wacom: Device not open in showWelcomeScreen, skipping");
        return;
      }
      // First of two checks: this one avoids the pause when the screen is already unwanted, the
      // second catches what arrived during the pause.
      if (wctx->Done() || welcomeWithdrawn()) {
        debug("Wacom: Welcome screen cancelled before display");
        return;
      }
      (void)Clock().SleepFor(200ms, *ctx_);
      // A picture asked for during the pause comes instead. The screen
      // counts as on show from here, so a command that arrives while it is
      // written finds it and ends it.
      bool withdrawn;
      {
        std::lock_guard g(welcomeScreenActiveMu_);
        withdrawn = welcomeWithdrawn_;
        if (!withdrawn) welcomeScreenActive_ = true;
      }
      if (wctx->Done() || withdrawn) {
        debug("Wacom: Welcome screen cancelled before display");
        std::lock_guard g(welcomeScreenActiveMu_);
        // The flag may have been raised just above when only the context was cancelled, so it is
        // lowered again.
        welcomeScreenActive_ = false;
        return;
      }
      if (lib::Status st = writeImageToWacom(*GenerateWelcomeScreen(W, H, DriverVersion())); !st.ok()) {
        warn("Wacom: Failed to display welcome screen", "error", st.message());
        std::lock_guard g(welcomeScreenActiveMu_);
        welcomeScreenActive_ = false;
        return;
      }
    }
    if (!Clock().SleepFor(8s, *wctx)) {
      debug("Wacom: Welcome screen cancelled during display");
      std::lock_guard g(welcomeScreenActiveMu_);
      welcomeScreenActive_ = false;
      return;
    }
    bool was;
    {
      std::lock_guard g(welcomeScreenActiveMu_);
      // Reads and clears the flag in one step. If it is already false, a picture command, Close or
      // a removal came during the display time, and the pad is left alone so that a newer picture
      // is not wiped.
      was = welcomeScreenActive_;
      welcomeScreenActive_ = false;
    }
    if (!was) {
      debug("Wacom: Welcome screen was interrupted by another command");
      return;
    }
    debug("Wacom: Clearing screen and closing device after welcome screen");
    std::lock_guard c(connMu_);
    // The lock was free during the display time, so a removal has to be looked for again before
    // the tablet is used.
    if (deviceRemoved_) {
      debug("Wacom: Device removed before clearing screen, skipping", "path", DevicePath);
      return;
    }
    int w, h;
    size(&w, &h);
    if (lib::Status st = writeImageToWacom(*whiteCanvas(w, h)); !st.ok()) {
      warn("Wacom: Failed to clear screen after welcome screen", "error", st.message());
    } else {
      debug("Wacom: Screen cleared successfully");
    }
    // Done even when blanking failed. With isOpen_ cleared, the next command opens the pad for
    // itself through withConnection.
    closeWacomDevice();
    isOpen_ = false;
    debug("Wacom: Device closed after welcome screen");
  }();
  bool current;
  {
    std::lock_guard g(welcomeScreenIDMu_);
    current = welcomeScreenID_ == id;
  }
  // Only the latest run clears the stored function. If run 1 finished after run 2 had registered,
  // clearing it here would leave run 2 with no way to be cancelled by a later run.
  if (current) {
    std::lock_guard g(welcomeScreenCancelMu_);
    welcomeScreenCancel_ = nullptr;
  }
}

}  // namespace kestova::driver::devices
