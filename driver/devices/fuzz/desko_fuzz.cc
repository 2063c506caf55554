// The DESKO reader's report framing and the HID report-descriptor reading
// over arbitrary bytes: the input is a run of reports, each led by its
// length (at most 64, as the reader reads them), and also one descriptor.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "driver/devices/desko.h"
#include "driver/devices/readers.h"

namespace {

using namespace kestova::driver::devices;

class Sink final : public DeskoReportSink {
 public:
  void DocumentStarted() override { ++starts; }
  void LineEnded(const std::string& line) override {
    if (line.size() > 64 * 255) std::abort();
  }
  void DocumentEnded(std::vector<std::string> lines) override {
    for (const std::string& l : lines) {
      const std::string c = cleanMRZLine(l);
      for (char ch : c) {
        if (!(ch == ' ' || ch == '*' || ch == '<' || (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z'))) std::abort();
      }
    }
  }
  int starts = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::size_t reportSize = outputReportSizeFromDescriptor(std::span<const std::uint8_t>(data, size));
  if (reportSize == 0) std::abort();
  DeskoReportParser parser;
  Sink sink;
  std::size_t i = 0;
  while (i < size) {
    std::size_t n = data[i++] % 65;
    if (n > size - i) n = size - i;
    parser.Process(std::span<const std::uint8_t>(data + i, n), sink);
    if (!parser.Reading() && !parser.Lines().empty()) std::abort();
    i += n;
  }
  return 0;
}
