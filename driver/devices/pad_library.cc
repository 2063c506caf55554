/*
 * Opens libraries and looks up their symbols, and turns texts and pictures into forms a pad call
 * can take. The temporary pictures rest on two pieces of process-wide state: a folder created once
 * under a mutex, and an atomic counter that keeps file names apart. saveTempPNG combines both and
 * returns an object that owns the file. QR drawing touches neither; it writes straight into the
 * caller's canvas.
 */
#include "driver/devices/pad_library.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <qrencode.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "driver/devices/welcome_screen.h"
#include "lib/format.h"
#include "lib/text.h"

namespace kestova::driver::devices {

namespace {

// dlerror clears its message as it returns it, so call this once, directly after the dl call that
// failed.
std::string dlText() {
  const char* e = dlerror();
  return e != nullptr ? e : "unknown dlopen error";
}

// The process's temporary folder of pictures, made on first use and
// removed (when empty) at exit.
struct TempFolder {
  std::mutex mu;
  std::string path;  // guarded by mu
  ~TempFolder() {
    if (!path.empty()) ::rmdir(path.c_str());
  }
};
TempFolder& tempFolder() {
  static TempFolder folder;
  return folder;
}

// The lock is held across mkdtemp so that simultaneous first callers get the same folder. A
// failure leaves path empty, and the next call tries again.
lib::Result<std::string> tempFolderPath() {
  TempFolder& f = tempFolder();
  std::lock_guard g(f.mu);
  if (!f.path.empty()) return f.path;
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = (base != nullptr && *base != '\0' ? std::string(base) : std::string("/tmp")) + "/kestova-pads-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return lib::Error(std::strerror(errno));
  f.path = tmpl;
  return f.path;
}

std::atomic<std::uint64_t> g_fileSeq{0};

}  // namespace

lib::Result<void*> loadPadLibrary(const std::string& fileName, std::string* loadedFrom) {
  dlerror();
  // RTLD_NOW makes a library with unresolved functions fail here instead of at their first use;
  // RTLD_LOCAL keeps its symbols from being used by libraries loaded later.
  if (void* h = dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    if (loadedFrom != nullptr) *loadedFrom = fileName;
    return h;
  }
  std::string last = dlText();
  auto folder = assetFolder();
  if (!folder.ok()) return folder.status().error();
  const std::string path = *folder + "/" + fileName;
  if (void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    if (loadedFrom != nullptr) *loadedFrom = path;
    return h;
  }
  last = dlText();
  return lib::Error(last);
}

void* padSymbol(void* handle, const char* name, std::string* error) {
  if (handle == nullptr) {
    if (error != nullptr) *error = "library not loaded";
    return nullptr;
  }
  // Drops any older message, so that the text read after a failed lookup belongs to that lookup.
  dlerror();
  void* p = dlsym(handle, name);
  if (p == nullptr && error != nullptr) *error = dlText();
  return p;
}

lib::Result<std::u16string> toUTF16(const std::string& text) {
  if (text.find('\0') != std::string::npos) return lib::Error("invalid argument");
  const std::string s = lib::ToValidUTF8(text);
  std::u16string out;
  out.reserve(s.size() + 1);
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    int n;
    if (c < 0x80) {
      cp = c, n = 1;
    } else if ((c >> 5) == 6) {
      cp = c & 0x1F, n = 2;
    } else if ((c >> 4) == 14) {
      cp = c & 0x0F, n = 3;
    } else {
      cp = c & 0x07, n = 4;
    }
    // A sequence cut off by the end of the text consumes what is left and yields a single U+FFFD.
    if (i + n > s.size()) n = static_cast<int>(s.size() - i), cp = 0xFFFD;
    for (int k = 1; k < n && cp != 0xFFFD; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    if ((cp >= 0xD800 && cp < 0xE000) || cp > 0x10FFFF) cp = 0xFFFD;
    // Code points above U+FFFF need a surrogate pair: U+1F600 minus 0x10000 is 0xF600, whose upper
    // bits give 0xD83D and whose lower ten bits give 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;  // c_str() ends it with NUL
}

TempImageFile::~TempImageFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

lib::Result<std::unique_ptr<TempImageFile>> saveTempPNG(const std::string& prefix, const server::Image& img) {
  auto folder = tempFolderPath();
  if (!folder.ok()) return lib::Errorf("failed to create temp file: %w", folder.status().error());
  int fd = -1;
  std::string path;
  // O_EXCL refuses a name that already exists, and each retry takes a new sequence number. An
  // error other than EEXIST ends the loop at once.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    path = lib::Sprintf("%s/%s_%d_%d.png", *folder, prefix, static_cast<int>(::getpid()),
                        static_cast<long long>(g_fileSeq.fetch_add(1)));
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return lib::Errorf("failed to create temp file: %w", lib::Error(std::strerror(errno)));
  // Owns the file from here on, so each error return below also deletes the partial picture.
  auto file = std::make_unique<TempImageFile>(path);
  auto png = server::encodeImageToFormat(img, "png", 0);
  if (!png.ok()) {
    ::close(fd);
    return lib::Errorf("failed to encode PNG: %w", png.status().error());
  }
  const auto* p = reinterpret_cast<const char*>(png->data());
  std::size_t left = png->size();
  while (left > 0) {
    const ssize_t k = ::write(fd, p, left);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      // Saved before close, which may change errno. A write of zero bytes counts as EIO, so the
      // loop cannot spin without progress.
      const int e = k < 0 ? errno : EIO;
      ::close(fd);
      return lib::Errorf("failed to encode PNG: %w", lib::Error(std::strerror(e)));
    }
    p += k;
    left -= static_cast<std::size_t>(k);
  }
  if (::close(fd) != 0) return lib::Errorf("failed to encode PNG: %w", lib::Error(std::strerror(errno)));
  return file;
}

std::shared_ptr<server::Image> whiteCanvas(int w, int h) {
  auto img = std::make_shared<server::Image>(w, h);
  std::memset(img->data(), 255, img->size_bytes());
  return img;
}

lib::Status drawQRSquare(server::Image& canvas, const std::string& text, int x0, int y0, int side) {
  if (text.empty()) return lib::Errorf("failed to generate QR code: %w", lib::Error("empty text"));
  QRcode* qr = QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M);
  if (qr == nullptr) return lib::Errorf("failed to generate QR code: %w", lib::Error(std::strerror(errno)));
  const int s = qr->width + 8;  // four modules of quiet zone on each side
  for (int py = 0; py < side; ++py) {
    const int y = y0 + py;
    if (y < 0 || y >= canvas.height()) continue;
    for (int px = 0; px < side; ++px) {
      const int x = x0 + px;
      if (x < 0 || x >= canvas.width()) continue;
      // Scales a pixel to a module and shifts by the quiet zone. With a code 21 modules wide, s is
      // 29; for side 290, px 0 gives -4 (white margin), px 40 gives module 0, px 249 module 20,
      // and px 250 gives 21, margin again.
      const int mx = px * s / side - 4, my = py * s / side - 4;
      const bool dark = mx >= 0 && my >= 0 && mx < qr->width && my < qr->width && (qr->data[my * qr->width + mx] & 1);
      std::uint8_t* p = canvas.pixel(x, y);
      p[0] = p[1] = p[2] = dark ? 0 : 255;
      p[3] = 255;
    }
  }
  QRcode_free(qr);
  return {};
}

}  // namespace kestova::driver::devices
