// What the two signature pads share: loading a vendor library at run time
// and calling its exports with machine-word arguments, UTF-16 texts for
// those calls, the pads' temporary picture files and the QR square they draw.
//
//   auto lib = loadPadLibrary("libSTPadLib.so");   // by name, then the driver's folder
//   void* open = lib.ok() ? padSymbol(*lib, "STDeviceOpen") : nullptr;
//   std::intptr_t rc = callWords(open, index, 1);
//
//   auto file = saveTempPNG("signotec_qr", picture);   // removed by its destructor
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "images/images.h"
#include "lib/error.h"

namespace kestova::driver::devices {

// dlopen of `fileName` by name (the usual library search), then from the
// driver's folder (assetFolder()). The error is dlerror's text of the last
// attempt; `loadedFrom`, when given, gets what was opened. The handle is
// never closed.
lib::Result<void*> loadPadLibrary(const std::string& fileName, std::string* loadedFrom = nullptr);
// The address of an export, or nullptr with dlerror's text in `error`.
void* padSymbol(void* handle, const char* name, std::string* error = nullptr);

// Calls an export as a function of machine words returning a machine word.
template <class... A>
std::intptr_t callWords(void* fn, A... args) {
  using F = std::intptr_t (*)(decltype(static_cast<std::intptr_t>(args))...);
  return reinterpret_cast<F>(fn)(static_cast<std::intptr_t>(args)...);
}
template <class T>
std::intptr_t word(T* p) {
  return reinterpret_cast<std::intptr_t>(p);
}

// UTF-8 to UTF-16 with a terminating NUL; a NUL inside the text is an
// error ("invalid argument"); bytes that are no UTF-8 become U+FFFD.
lib::Result<std::u16string> toUTF16(const std::string& text);

// A picture written as PNG to a new file of the process's own temporary
// folder (mkdtemp under $TMPDIR or /tmp, mode 0700); the file goes when the
// object does.
class TempImageFile {
 public:
  explicit TempImageFile(std::string path) : path_(std::move(path)) {}
  ~TempImageFile();
  TempImageFile(const TempImageFile&) = delete;
  TempImageFile& operator=(const TempImageFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};
// Errors: "failed to create temp file: %w", "failed to encode PNG: %w".
lib::Result<std::unique_ptr<TempImageFile>> saveTempPNG(const std::string& prefix, const server::Image& img);

// An opaque white canvas.
std::shared_ptr<server::Image> whiteCanvas(int w, int h);
// Draws `text` as a level-M QR code (black modules on white with a quiet
// zone of four modules) into the square of side `side` at (x, y) of
// `canvas`, replacing its pixels. Error: "failed to generate QR code: %w".
lib::Status drawQRSquare(server::Image& canvas, const std::string& text, int x, int y, int side);

}  // namespace kestova::driver::devices
