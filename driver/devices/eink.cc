/*
 * Drives the panel over its serial port by turning each picture into a 1-bit bitmap and writing it
 * behind a short command. Commands and a background welcome task meet in showImage and
 * clearDisplay, which prepare the bitmap first and then hold uploadMu_ for the whole upload, so
 * two pictures cannot mix on the wire. Two flags under welcomeMu_ settle who wins: a command marks
 * the welcome screen as cancelled or replaced before it draws, and the task gives way when it
 * finds that mark. Open starts the task, and the destructor cancels and joins it.
 */
#include "driver/devices/eink.h"

#include <qrencode.h>
#include <stb_image_resize.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>

#include "driver/devices/log.h"
#include "driver/devices/serial_port.h"
#include "driver/devices/welcome_screen.h"
#include "lib/format.h"
#include "logging/logger.h"

namespace kestova::driver::devices {

namespace {

std::string hex16(std::uint16_t v) { return lib::Sprintf("0x%04X", static_cast<unsigned>(v)); }

constexpr Colour kWhite{255, 255, 255, 255};
const char kSetImage[] = "setImage,";
// The code's square takes the full width of the panel and leaves the lowest 100 rows for the
// labels.
constexpr int kQRSize = 300;
constexpr int kLabelBaselines[] = {320, 355, 390};

// Gives a picture that may be drawn on, since filledImage hands out a pointer to const. The single
// memcpy relies on two images of equal size having equal strides.
std::shared_ptr<server::Image> mutableCopy(const server::Image& img) {
  auto out = std::make_shared<server::Image>(img.width(), img.height());
  std::memcpy(out->data(), img.data(), img.size_bytes());
  return out;
}

// Repeats write until all n bytes are taken, because one call may accept fewer. On an error
// *written still tells how many bytes went out before it.
lib::Status writeAll(int fd, const std::uint8_t* p, size_t n, size_t* written) {
  *written = 0;
  while (*written < n) {
    const ssize_t k = write(fd, p + *written, n - *written);
    if (k < 0) {
      if (errno == EINTR) continue;
      return lib::Error(std::strerror(errno));
    }
    *written += static_cast<size_t>(k);
  }
  return {};
}

}  // namespace

// Pixels outside the picture count as white and those beyond the panel are dropped, so the result
// has the same size for a picture of any size.
std::vector<std::uint8_t> convertImageTo1Bit(const server::Image& img) {
  std::vector<std::uint8_t> bits(kEInkBitmapBytes, 0);
  for (int y = 0; y < kEInkHeight; ++y) {
    for (int x = 0; x < kEInkWidth; ++x) {
      std::uint32_t Y = 255;  // white where the picture does not reach
      if (x < img.width() && y < img.height()) {
        const std::uint8_t* p = img.pixel(x, y);
        // 16-bit channels premultiplied by alpha.
        const std::uint32_t a = p[3];
        // Multiplying by 0x101 widens 8 bits to 16 (255 becomes 65535). A fully transparent pixel
        // comes out as 0, which is black, so pictures with alpha must be laid over a background
        // first.
        const auto ch = [&](std::uint8_t c) { return static_cast<std::uint32_t>(c) * 0x101 * a / 255; };
        // The three weights add up to 65536 and 32768 rounds, so the shift by 24 leaves 8 bits.
        // Grey 128 gives 32896 * 65536 >> 24 = 128 and is black; grey 129 gives 129 and is white.
        const std::uint64_t sum = 19595ull * ch(p[0]) + 38470ull * ch(p[1]) + 7471ull * ch(p[2]) + 32768ull;
        Y = static_cast<std::uint32_t>(sum >> 24);
      }
      // Pixel (2, 1) lands in byte 38 with mask 0x80 >> 2 = 0x20. The last byte of a row holds
      // only four pixels, and its low four bits stay 0.
      if (Y <= 128) bits[y * kEInkRowBytes + x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
    }
  }
  return bits;
}

EInk::EInk(std::string port) : PortName(std::move(port)) {
  std::tie(ctx_, cancel_) = lib::WithCancel(lib::Background());
  debug("EInk: Detected display", "port", PortName, "vendorID", hex16(VendorID), "productID", hex16(ProductID),
        "firmwareRev", hex16(FirmwareRev));
}

// The order matters: cancelling ends the task's long sleeps, and the join must come before
// uploadMu_ is taken, because the task needs that lock to finish.
EInk::~EInk() {
  cancel_();
  if (welcome_.joinable()) welcome_.join();
  std::lock_guard g(uploadMu_);
  if (conn_ >= 0) close(conn_);
}

std::shared_ptr<EInk> NewEInk(const std::string& port) { return std::make_shared<EInk>(port); }

// A second call on an open display does nothing and succeeds. Modem line and flush failures are
// only warnings; the port is used all the same.
lib::Status EInk::Open() {
  {
    std::lock_guard g(uploadMu_);
    if (isOpen_) return {};
    debug("EInk: Opening display", "port", PortName);
    auto fd = openRawSerialPort(PortName, /*nonBlocking=*/false, nullptr);
    if (!fd.ok()) return lib::Errorf("failed to open serial port %s: %w", PortName, fd.error());
    if (const int e = raiseModemLines(*fd); e != 0) warn("EInk: Failed to set DTR/RTS", "error", std::strerror(e));
    conn_ = *fd;
    isOpen_ = true;
    debug("EInk: Display opened successfully", "port", PortName);
    debug("EInk: Flushing serial port buffers");
    // Bytes left over in either direction are dropped, so that the first command starts on an
    // empty line.
    if (tcflush(conn_, TCIFLUSH) != 0) warn("EInk: Failed to reset input buffer", "error", std::strerror(errno));
    if (tcflush(conn_, TCOFLUSH) != 0) warn("EInk: Failed to reset output buffer", "error", std::strerror(errno));
  }
  // A finished thread stays joinable until it is joined, so a display reopened after Close gets no
  // second welcome task.
  if (!welcome_.joinable()) welcome_ = std::thread([this] { showWelcomeScreen(); });
  return {};
}

// Waits for a running upload, since that holds uploadMu_. The welcome task is not stopped here;
// its next upload finds the display closed.
lib::Status EInk::Close() {
  std::lock_guard g(uploadMu_);
  if (!isOpen_) return {};
  debug("EInk: Closing display", "port", PortName);
  // On Linux the descriptor is gone even when close reports EINTR, so that case counts as closed.
  if (close(conn_) != 0 && errno != EINTR) {
    return lib::Errorf("failed to close serial port: %w", lib::Error(std::strerror(errno)));
  }
  conn_ = -1;
  isOpen_ = false;
  return {};
}

std::map<std::string, json::Value> EInk::GetInfo() const {
  std::lock_guard g(uploadMu_);
  return {{"type", kEInk},
          {"port", PortName},
          {"vendor_id", hex16(VendorID)},
          {"product_id", hex16(ProductID)},
          {"firmware_rev", hex16(FirmwareRev)},
          {"hardware_id", HardwareID},
          {"is_connected", isOpen_},
          {"display_width", DisplayWidth},
          {"display_height", DisplayHeight}};
}

// Only an early answer that saves the drawing work. The lock is released on return, so the upload
// paths test isOpen_ again under their own lock.
lib::Status EInk::checkOpen() {
  std::lock_guard g(uploadMu_);
  if (!isOpen_) return lib::Error("eInk display is not open");
  return {};
}

// Runs on welcome_. A sleep that returns false means the destructor has cancelled ctx_, and the
// task leaves at once.
void EInk::showWelcomeScreen() {
  const lib::Clock& clock = Clock();
  if (!clock.SleepFor(std::chrono::seconds(4), *ctx_)) return;
  debug("EInk: Displaying welcome screen", "width", DisplayWidth, "height", DisplayHeight);
  {
    std::lock_guard w(welcomeMu_);
    // Spares drawing a screen that is no longer wanted; the binding decision falls in showImage
    // under the upload lock.
    if (welcomeCancelled_) {
      debug("EInk: Welcome screen skipped, display was already updated by another command");
      return;
    }
  }
  auto pic = GenerateWelcomeScreen(DisplayWidth, DisplayHeight, DriverVersion());
  if (lib::Status st = showImage(*pic, 0, 0, From::Welcome); !st.ok()) {
    warn("EInk: Failed to display welcome screen", "error", st.message());
    return;
  }
  if (!clock.SleepFor(std::chrono::seconds(8), *ctx_)) return;
  if (lib::Status st = clearDisplay(From::Welcome); !st.ok()) {
    // Matched by its text, so this string must stay equal to the one clearDisplay returns.
    if (st.message() == "welcome screen already replaced") {
      debug("EInk: Welcome screen completed, but display was already updated by another command");
      return;
    }
    warn("EInk: Failed to clear display after welcome screen", "error", st.message());
  }
  debug("EInk: Welcome screen completed and cleared");
}

// Turns by 180 degrees by moving pixel (0, 0) to (299, 399) on a panel-sized picture. The lock
// covers only the read of Rotation, so a change made later counts for the next picture.
server::ImagePtr EInk::rotated(server::ImagePtr img) {
  int angle;
  {
    std::lock_guard g(RotationMu);
    angle = Rotation;
  }
  if (angle == 0) return img;
  if (angle != 180) {
    warn("EInk: Unsupported rotation angle, only 0 and 180 degrees are supported", "angle", angle);
    return img;
  }
  auto out = std::make_shared<server::Image>(img->width(), img->height());
  for (int y = 0; y < img->height(); ++y) {
    for (int x = 0; x < img->width(); ++x) {
      std::memcpy(out->pixel(img->width() - 1 - x, img->height() - 1 - y), img->pixel(x, y), 4);
    }
  }
  return out;
}

lib::Status EInk::ShowQRCode(const std::string& code, const std::vector<std::string>& texts, int x, int y) {
  {
    // Set before any check or drawing, so even a command that fails keeps a pending welcome screen
    // away.
    std::lock_guard w(welcomeMu_);
    welcomeScreenActive_ = false;
    welcomeCancelled_ = true;
  }
  if (lib::Status st = checkOpen(); !st.ok()) return st;
  if (code.empty()) return lib::Errorf("failed to generate QR code: %w", lib::Error("empty text"));
  // Version 0 lets libqrencode pick the smallest symbol that fits, at error correction level M.
  QRcode* qr = QRcode_encodeString8bit(code.c_str(), 0, QR_ECLEVEL_M);
  if (qr == nullptr) {
    return lib::Errorf("failed to generate QR code: %w", lib::Error(std::strerror(errno)));
  }
  auto canvas = mutableCopy(*filledImage(DisplayWidth, DisplayHeight, kWhite));
  const int s = qr->width + 8;  // four modules of quiet zone on each side
  for (int py = 0; py < kQRSize; ++py) {
    for (int px = 0; px < kQRSize; ++px) {
      // Maps each pixel back to a module. With 21 modules s is 29: px 41 gives -1, still quiet
      // zone, px 42 gives module 0, px 258 module 20, and px 259 gives 21, outside again.
      const int mx = px * s / kQRSize - 4, my = py * s / kQRSize - 4;
      // Only the lowest bit of a libqrencode module tells dark from light; the others describe its
      // role.
      const bool dark = mx >= 0 && my >= 0 && mx < qr->width && my < qr->width && (qr->data[my * qr->width + mx] & 1);
      if (dark) {
        std::uint8_t* p = canvas->pixel(px, py);
        p[0] = p[1] = p[2] = 0;
      }
    }
  }
  QRcode_free(qr);
  auto face = loadFont(24);
  if (!face.ok()) return face.status();
  // An empty text keeps its baseline, so later lines do not move up. Texts after the third are
  // dropped.
  for (size_t i = 0; i < texts.size() && i < std::size(kLabelBaselines); ++i) {
    addScreenLabel(*canvas, 2, kLabelBaselines[i], texts[i], **face);
  }
  auto pic = rotated(canvas);
  debug("EInk: Generating QR code", "qrSize", kQRSize, "displayWidth", DisplayWidth, "displayHeight", DisplayHeight);
  return showImage(*pic, x, y, From::Command);
}

lib::Status EInk::ShowImage(const server::Image& img, int x, int y) { return showImage(img, x, y, From::Command); }

lib::Status EInk::showImage(const server::Image& img, int x, int y, From from) {
  if (from == From::Command) {
    std::lock_guard w(welcomeMu_);
    welcomeScreenActive_ = false;
    welcomeCancelled_ = true;
  }
  if (lib::Status st = checkOpen(); !st.ok()) return st;
  debug("EInk: Displaying image", "width", img.width(), "height", img.height(), "posX", x, "posY", y);
  const auto bitmap = convertImageTo1Bit(img);
  std::lock_guard g(uploadMu_);
  {
    // Decided under the upload lock, so that a command's picture always
    // arrives after the welcome screen or instead of it.
    std::lock_guard w(welcomeMu_);
    if (from == From::Welcome && welcomeCancelled_) return lib::Error("welcome screen already replaced");
    // Cleared a second time because a welcome upload that was running when the command first
    // cleared the flag sets it again at its end.
    welcomeScreenActive_ = false;
    welcomeCancelled_ = welcomeCancelled_ || from == From::Command;
  }
  if (!isOpen_) return lib::Error("eInk display is not open");
  if (lib::Status st = setImageLocked(bitmap); !st.ok()) return lib::Errorf("failed to set image: %w", st.error());
  // Set only after a successful upload and with uploadMu_ still held, so a waiting command clears
  // it afterwards and not before.
  if (from == From::Welcome) {
    std::lock_guard w(welcomeMu_);
    welcomeScreenActive_ = true;
  }
  debug("EInk: Image displayed successfully");
  return {};
}

lib::Status EInk::ClearDisplay() { return clearDisplay(From::Command); }

lib::Status EInk::clearDisplay(From from) {
  if (from == From::Command) {
    std::lock_guard w(welcomeMu_);
    welcomeScreenActive_ = false;
    welcomeCancelled_ = true;
  }
  if (lib::Status st = checkOpen(); !st.ok()) return st;
  debug("EInk: Clearing display");
  // File reading and scaling happen before the upload lock is taken, so they do not hold up other
  // uploads.
  const auto bitmap = convertImageTo1Bit(*PreparePlaceholderImage());
  std::lock_guard g(uploadMu_);
  {
    std::lock_guard w(welcomeMu_);
    const bool wasActive = welcomeScreenActive_;
    welcomeScreenActive_ = false;
    // The task may wipe only its own screen; if a command has replaced it, nothing is sent.
    if (from == From::Welcome && !wasActive) return lib::Error("welcome screen already replaced");
  }
  if (!isOpen_) return lib::Error("eInk display is not open");
  debug("EInk: Displaying image", "width", DisplayWidth, "height", DisplayHeight, "posX", 0, "posY", 0);
  if (lib::Status st = setImageLocked(bitmap); !st.ok()) return lib::Errorf("failed to set image: %w", st.error());
  debug("EInk: Image displayed successfully");
  return {};
}

// The caller must hold uploadMu_, which is not recursive and so is not taken here. Both pauses use
// the background context, so cancelling the welcome task does not cut an upload in half.
lib::Status EInk::setImageLocked(const std::vector<std::uint8_t>& bitmap) {
  if (conn_ < 0) return lib::Error("serial connection not initialized");
  const lib::Clock& clock = Clock();
  debug("EInk: Sending setImage command");
  size_t n = 0;
  // Nine bytes leave out the terminating NUL of the array.
  if (lib::Status st = writeAll(conn_, reinterpret_cast<const std::uint8_t*>(kSetImage), 9, &n); !st.ok()) {
    return lib::Errorf("failed to write setImage command: %w", st.error());
  }
  debug("EInk: Sent command", "bytes", static_cast<int>(n));
  (void)clock.SleepFor(std::chrono::milliseconds(50), *lib::Background());
  debug("EInk: Sending image data", "dataSize", static_cast<int>(bitmap.size()));
  if (lib::Status st = writeAll(conn_, bitmap.data(), bitmap.size(), &n); !st.ok()) {
    return lib::Errorf("failed to write image data: %w", st.error());
  }
  debug("EInk: Sent image data to display", "bytes", static_cast<int>(n), "expected", static_cast<int>(bitmap.size()));
  (void)clock.SleepFor(std::chrono::milliseconds(100), *lib::Background());
  return {};
}

// Reads the file on each call, so a replaced default.png shows at the next clear. A missing or
// unreadable picture gives plain white instead of an error.
server::ImagePtr EInk::PreparePlaceholderImage() {
  auto white = filledImage(DisplayWidth, DisplayHeight, kWhite);
  auto folder = assetFolder();
  if (!folder.ok()) {
    debug("EInk: Failed to get executable path", "error", folder.status().message());
    return white;
  }
  std::ifstream in(*folder + "/default.png", std::ios::binary);
  if (!in) {
    debug("EInk: Failed to open default.png", "error", std::string(std::strerror(errno)));
    return white;
  }
  lib::Bytes data(std::istreambuf_iterator<char>(in), {});
  std::string format;
  auto decoded = server::decodeImage(data, &format);
  if (decoded.ok() && format != "png") decoded = lib::Error("not a PNG file");
  if (!decoded.ok()) {
    warn("EInk: Failed to decode placeholder.png", "error", decoded.status().message());
    return white;
  }
  const server::Image& src = **decoded;
  auto stretched = std::make_shared<server::Image>(DisplayWidth, DisplayHeight);
  // Width and height are scaled separately, so the aspect ratio is not kept. Channel 3 is named as
  // alpha so that transparent pixels do not bleed their colour into their neighbours.
  stbir_resize_uint8_generic(src.data(), src.width(), src.height(), static_cast<int>(src.stride()), stretched->data(),
                             DisplayWidth, DisplayHeight, static_cast<int>(stretched->stride()), 4, 3, 0,
                             STBIR_EDGE_CLAMP, STBIR_FILTER_CATMULLROM, STBIR_COLORSPACE_LINEAR, nullptr);
  // Laid over white because convertImageTo1Bit would turn transparent areas black.
  auto canvas = mutableCopy(*white);
  drawOver(*canvas, *stretched, 0, 0);
  return rotated(canvas);
}

}  // namespace kestova::driver::devices
