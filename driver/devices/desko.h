// The DESKO reader's report framing, apart from the device so that it can be
// driven byte by byte.
//
// Each input report is [report id 0x00] <byte> <length N> <N payload bytes>;
// the payload frames a document's MRZ with FS STX ... CR ETX GS and ends its
// lines with CR. The look-ahead bytes after FS and CR are taken from the
// report as read, so they may lie past the payload but not in the next report.
//
//   DeskoReportParser parser;          // one per reader, used by its read task
//   parser.Process(report, sink);      // sink hears start, line ends and the end
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kestova::driver::devices {

class DeskoReportSink {
 public:
  virtual ~DeskoReportSink() = default;
  // A start mark: the lines of a document in progress were dropped.
  virtual void DocumentStarted() = 0;
  // A CR inside a document ended `line` (its raw bytes).
  virtual void LineEnded(const std::string& line) = 0;
  // An end mark: the document's raw lines, the last one included.
  virtual void DocumentEnded(std::vector<std::string> lines) = 0;
};

class DeskoReportParser {
 public:
  // Takes one input report; a report too short for its length byte, or with
  // length 0, is ignored whole. Bytes after an end mark are dropped.
  void Process(std::span<const std::uint8_t> report, DeskoReportSink& sink);
  // Between a start mark and an end mark.
  bool Reading() const { return reading_; }
  // The document's lines so far; the last is the one being filled.
  const std::vector<std::string>& Lines() const { return lines_; }

 private:
  bool reading_ = false;
  std::vector<std::string> lines_;
};

}  // namespace kestova::driver::devices
