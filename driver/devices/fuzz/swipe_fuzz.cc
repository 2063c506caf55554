// The swipe reader's line assembly over arbitrary bytes, read in chunks of
// up to 256 bytes as the port gives them (the first byte sets the chunk size).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "driver/devices/quendra_swipe.h"

namespace {

using namespace kestova::driver::devices;

class Sink final : public SwipeDocumentSink {
 public:
  void DocumentStarted() override {
    if (open) std::abort();
    open = true;
  }
  void LineAdded(const std::string& line) override {
    if (!open || line.empty()) std::abort();
  }
  void DocumentComplete(std::vector<std::string> lines) override {
    if (!open || !swipeDocumentComplete(lines)) std::abort();
    open = false;
  }
  bool open = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = static_cast<std::size_t>(data[0]) + 1;
  SwipeDocumentAssembler doc;
  Sink sink;
  for (std::size_t i = 1; i < size; i += chunk) {
    const std::size_t n = std::min(chunk, size - i);
    doc.Feed(std::span<const std::uint8_t>(data + i, n), sink);
    if (doc.Document().size() >= 3) std::abort();
    if (sink.open != !doc.Document().empty()) std::abort();
  }
  return 0;
}
