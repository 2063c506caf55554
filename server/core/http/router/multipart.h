// A multipart/form-data body read as it arrives: the body goes in by pieces
// of any size, form values are kept, files are kept in memory up to a budget
// and written to temporary files beyond it. The body is never held whole, so
// a large upload costs its temporary file and a few buffers.
//
//   auto reader = MultipartReader::Start(content_type);
//   if (!reader.ok()) return reader.error();
//   for (each piece) if (auto st = (*reader)->Feed(piece); !st.ok()) ...
//   auto form = (*reader)->Finish();
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/error.h"
#include "server/core/http/router/http.h"

namespace kestova::server {

class MultipartReader {
 public:
  // Errors: "request Content-Type isn't multipart/form-data", "no multipart
  // boundary param in Content-Type".
  static lib::Result<std::unique_ptr<MultipartReader>> Start(std::string_view content_type,
                                                             std::int64_t max_memory = kMultipartMemory,
                                                             std::string temp_dir = "");
  ~MultipartReader();
  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;

  // The next bytes of the body. The first error ("multipart: ..." for a
  // malformed body, a failure to store an uploaded file) stays: later calls
  // give it again.
  lib::Status Feed(std::string_view bytes);
  // The form, once the body has ended; "multipart: NextPart: EOF" when it
  // ended before its closing delimiter.
  lib::Result<std::unique_ptr<MultipartForm>> Finish();

 private:
  enum class State { kPreamble, kAfterDelimiter, kHeaders, kContent, kDone };
  enum class Match { kYes, kNo, kMore };
  enum class Sink { kSkip, kValue, kFile };

  MultipartReader(std::string delimiter, std::int64_t max_memory, std::string temp_dir);

  lib::Status Process(bool final);
  lib::Status ProcessPreamble(bool final, bool& wait);
  lib::Status ProcessAfterDelimiter(bool final, bool& wait);
  lib::Status ProcessHeaders(bool final, bool& wait);
  lib::Status ProcessContent(bool final, bool& wait);
  // Whether a delimiter whose "--boundary" ends before `pos` of the buffer
  // really ends there ("--", or blanks and a line end or the body's end).
  Match DelimiterEnds(std::size_t pos, bool final) const;
  // Whether the buffer begins with a delimiter that ends.
  Match DelimiterAtStart(bool final) const;
  // The next "\n--boundary" of the buffer that ends a delimiter, from the
  // scan position on: kYes with its position, kMore when one may begin at
  // `at` and later bytes decide, kNo when there is none (`at` is then the
  // first position where one could still begin).
  Match FindDelimiterLine(bool final, std::size_t& at);
  std::string_view View() const { return std::string_view(buf_).substr(pos_); }
  void Consume(std::size_t n);
  void BeginPart();
  lib::Status Emit(std::string_view content);
  lib::Status EndPart();

  const std::string delim_;     // "--" + boundary
  const std::string line_delim_;  // "\n--" + boundary
  const std::string temp_dir_;
  std::int64_t file_budget_;
  std::int64_t value_budget_;

  State state_ = State::kPreamble;
  std::string buf_;        // bytes received; those from pos_ on are not taken yet
  std::size_t pos_ = 0;
  std::size_t scan_ = 0;   // where the search for a delimiter goes on in buf_
  bool first_ = true;      // nothing of the body taken yet
  bool part_start_ = false;  // nothing of the current part's content taken yet
  std::size_t header_bytes_ = 0;
  lib::Status failed_;

  // The current part.
  Sink sink_ = Sink::kSkip;
  std::string disposition_, part_type_, field_;
  std::string value_;
  FormFile file_;
  int fd_ = -1;  // file_'s temporary file while it is written

  std::unique_ptr<MultipartForm> form_;
};

}  // namespace kestova::server
