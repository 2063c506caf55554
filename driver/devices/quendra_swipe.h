// The swipe reader's line assembly and document rule, apart from the serial
// port so that they can be driven byte by byte.
//
// CR and LF each end a line (CR LF gives one line and an empty one, and
// empty lines count for nothing); NUL bytes are dropped; a line is cleaned as
// cleanMRZLine does. A document is complete with two lines of the same
// length 44 or 36, or with three lines of any length.
//
//   SwipeDocumentAssembler doc;        // one per read task
//   doc.Feed(bytes, sink);             // sink hears the lines and documents
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kestova::driver::devices {

class SwipeDocumentSink {
 public:
  virtual ~SwipeDocumentSink() = default;
  // The first line of a document, before LineAdded of that line.
  virtual void DocumentStarted() = 0;
  // A cleaned, non-empty line joined the document.
  virtual void LineAdded(const std::string& line) = 0;
  // The document is complete; a new, empty one begins.
  virtual void DocumentComplete(std::vector<std::string> lines) = 0;
};

// True when these cleaned lines form a whole document.
bool swipeDocumentComplete(const std::vector<std::string>& lines);

class SwipeDocumentAssembler {
 public:
  void Feed(std::span<const std::uint8_t> bytes, SwipeDocumentSink& sink);
  // The bytes of the line being received.
  const std::string& PendingLine() const { return line_; }
  // The lines of the document being received.
  const std::vector<std::string>& Document() const { return doc_; }

 private:
  void endLine(SwipeDocumentSink& sink);
  std::string line_;
  std::vector<std::string> doc_;
};

}  // namespace kestova::driver::devices
