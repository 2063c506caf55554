// multipart/form-data bodies (RFC 7578), read as they arrive: form values in
// memory, files in memory up to a budget and in temporary files beyond it.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "lib/format.h"
#include "lib/fs.h"
#include "lib/text.h"
#include "server/core/http/router/multipart.h"

namespace kestova::server {

namespace {

// Form values may use this much beyond the file budget, as the framework
// that this API follows allows; the header lines of one part may have as
// much.
constexpr std::int64_t kValueAllowance = 10ll << 20;

// Stands for more than a body that stops early: a delimiter line with something other than blanks
// before its line break ends with this error too.
const lib::Error kEOF("multipart: NextPart: EOF");
// Given for a part's header lines and for form values. File content doesn't cause it, since a file
// over its budget goes to disk.
const lib::Error kTooLarge("multipart: message too large");

struct Params {
  std::string value;  // the part before the first ';', lower-cased
  std::vector<std::pair<std::string, std::string>> params;  // names lower-cased

  // Names must be passed in lower case, as they are stored that way. When a parameter is repeated,
  // the first one wins. The pointer is good only while this Params lives, so callers copy what
  // they keep.
  const std::string* Find(std::string_view name) const {
    for (const auto& [k, v] : params) {
      if (k == name) return &v;
    }
    return nullptr;
  }
};

// "type; a=b; c=\"d;e\"" with quoted values and backslash escapes inside them.
Params ParseParams(std::string_view text) {
  // For `form-data; name="a;b"; filename=x.txt` this gives the value "form-data" and the pairs
  // name = a;b and filename = x.txt. A parameter without "=" gets an empty value, and one without
  // a name is dropped. Nothing here fails: odd input just gives fewer or emptier parameters.
  Params out;
  std::size_t i = 0;
  auto skip_space = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  };
  std::size_t semi = text.find(';');
  out.value = lib::AsciiLower(lib::TrimSpace(text.substr(0, semi)));
  if (semi == std::string_view::npos) return out;
  i = semi + 1;
  while (i < text.size()) {
    skip_space();
    std::size_t key_start = i;
    while (i < text.size() && text[i] != '=' && text[i] != ';') ++i;
    std::string key = lib::AsciiLower(lib::TrimSpace(text.substr(key_start, i - key_start)));
    std::string value;
    if (i < text.size() && text[i] == '=') {
      ++i;
      skip_space();
      if (i < text.size() && text[i] == '"') {
        ++i;
        while (i < text.size() && text[i] != '"') {
          // The escaped byte is taken as it is, so \" doesn't end the value. A backslash that is
          // the last byte of the text has nothing to escape and is kept.
          if (text[i] == '\\' && i + 1 < text.size()) ++i;
          value.push_back(text[i]);
          ++i;
        }
        if (i < text.size()) ++i;  // closing quote
        while (i < text.size() && text[i] != ';') ++i;
      } else {
        std::size_t v_start = i;
        while (i < text.size() && text[i] != ';') ++i;
        value = std::string(lib::TrimSpace(text.substr(v_start, i - v_start)));
      }
    }
    if (i < text.size() && text[i] == ';') ++i;
    if (!key.empty()) out.params.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// The only way to get a reader, as the constructor is private: both header checks pass before one
// exists. The boundary keeps its letter case, because ParseParams lower-cases only the type and
// the names.
lib::Result<std::unique_ptr<MultipartReader>> MultipartReader::Start(std::string_view content_type,
                                                                     std::int64_t max_memory, std::string temp_dir) {
  Params ct = ParseParams(content_type);
  if (ct.value != "multipart/form-data") return lib::Error("request Content-Type isn't multipart/form-data");
  const std::string* boundary = ct.Find("boundary");
  if (boundary == nullptr || boundary->empty()) return lib::Error("no multipart boundary param in Content-Type");
  return std::unique_ptr<MultipartReader>(new MultipartReader("--" + *boundary, max_memory, std::move(temp_dir)));
}

// line_delim_ is built from delim_, so delim_ must stay declared before it in the class. The two
// budgets are counted separately: with the default of 32 MiB, files may hold 32 MiB in memory and
// values 42 MiB.
MultipartReader::MultipartReader(std::string delimiter, std::int64_t max_memory, std::string temp_dir)
    : delim_(std::move(delimiter)),
      line_delim_("\n" + delim_),
      temp_dir_(std::move(temp_dir)),
      file_budget_(max_memory),
      value_budget_(max_memory + kValueAllowance),
      form_(std::make_unique<MultipartForm>()) {}

// Cleans up after a part that was still being stored when reading stopped. Files of finished parts
// belong to form_, and EndPart has reset file_ by then, so they are not unlinked here.
MultipartReader::~MultipartReader() {
  if (fd_ >= 0) ::close(fd_);
  if (!file_.tempPath.empty()) ::unlink(file_.tempPath.c_str());
}

lib::Status MultipartReader::Feed(std::string_view bytes) {
  if (!failed_.ok()) return failed_;
  // In slices, so that a large piece (a whole body) is never copied whole.
  constexpr std::size_t kSlice = 256 * 1024;
  // A piece of 600 KiB goes in as 256, 256 and 88 KiB, and Process trims buf_ after each. Once the
  // closing delimiter has been seen the loop stops, so bytes that follow it are ignored.
  for (std::size_t i = 0; i < bytes.size() && state_ != State::kDone; i += kSlice) {
    buf_.append(bytes.substr(i, kSlice));
    if (failed_ = Process(false); !failed_.ok()) return failed_;
  }
  return {};
}

lib::Result<std::unique_ptr<MultipartForm>> MultipartReader::Finish() {
  if (!failed_.ok()) return failed_.error();
  // Bytes held back because later ones could have changed their meaning are decided now. An empty
  // body also gets its error here, as Feed never ran a step for it.
  if (failed_ = Process(true); !failed_.ok()) return failed_.error();
  if (state_ != State::kDone) return kEOF;
  // The form moves out to the caller, so the reader has none left to give a second time.
  return std::move(form_);
}

lib::Status MultipartReader::Process(bool final) {
  // Each step either moves on, by taking bytes or changing state, or sets wait because it needs
  // more input. A step that did neither would loop forever. When final is true no step waits: the
  // run ends in kDone or with an error.
  for (bool wait = false; !wait;) {
    lib::Status st;
    switch (state_) {
      case State::kPreamble:
        st = ProcessPreamble(final, wait);
        break;
      case State::kAfterDelimiter:
        st = ProcessAfterDelimiter(final, wait);
        break;
      case State::kHeaders:
        st = ProcessHeaders(final, wait);
        break;
      case State::kContent:
        st = ProcessContent(final, wait);
        break;
      case State::kDone:
        buf_.clear();
        pos_ = 0;
        return {};
    }
    if (!st.ok()) return st;
  }
  // What is left is at most a delimiter's length or an unfinished line.
  buf_.erase(0, pos_);
  pos_ = 0;
  return {};
}

// Keeps a longer line from passing for the delimiter: with the boundary "abc", "--abcd" gives kNo,
// "--abc--" and "--abc \r\n" give kYes, and "--abc-" at the end of the buffer gives kMore. With
// final set the answer is never kMore.
MultipartReader::Match MultipartReader::DelimiterEnds(std::size_t pos, bool final) const {
  const std::string_view b = View();
  const std::size_t n = b.size();
  if (pos + 2 <= n && b[pos] == '-' && b[pos + 1] == '-') return Match::kYes;
  if (pos + 1 == n && b[pos] == '-') return final ? Match::kNo : Match::kMore;
  while (pos < n && IsBlank(b[pos])) ++pos;
  if (pos == n) return final ? Match::kYes : Match::kMore;
  // A '\r' is enough to decide here, even as the last byte of the buffer; ProcessAfterDelimiter
  // then asks for the '\n' after it.
  return b[pos] == '\r' || b[pos] == '\n' ? Match::kYes : Match::kNo;
}

MultipartReader::Match MultipartReader::FindDelimiterLine(bool final, std::size_t& at) {
  const std::string_view b = View();
  for (std::size_t p = scan_;;) {
    const std::size_t hit = b.find(line_delim_, p);
    if (hit == std::string_view::npos) {
      // A "\n--boundary" cut by the end of the buffer begins after this.
      at = b.size() >= line_delim_.size() ? b.size() - line_delim_.size() + 1 : 0;
      // Positions before p have been searched or rejected already. With a 6-byte "\n--abc" and 100
      // bytes buffered, `at` is 95: the last 5 bytes may be the start of a delimiter and must stay
      // in the buffer.
      at = std::max(at, p);
      scan_ = at;
      return Match::kNo;
    }
    switch (DelimiterEnds(hit + line_delim_.size(), final)) {
      case Match::kYes:
        at = hit;
        return Match::kYes;
      case Match::kMore:
        // The search resumes at this same hit, since the next bytes may still confirm it.
        at = scan_ = hit;
        return Match::kMore;
      case Match::kNo:
        p = hit + 1;
        break;
    }
  }
}

MultipartReader::Match MultipartReader::DelimiterAtStart(bool final) const {
  const std::string_view b = View();
  if (b.size() < delim_.size()) {
    // An empty buffer counts as a possible beginning, so the first step after a part's headers
    // waits for content instead of deciding on nothing.
    return !final && delim_.compare(0, b.size(), b) == 0 ? Match::kMore : Match::kNo;
  }
  if (b.substr(0, delim_.size()) != delim_) return Match::kNo;
  return DelimiterEnds(delim_.size(), final);
}

void MultipartReader::Consume(std::size_t n) {
  // scan_ counts from pos_, not from the start of buf_, so it has to shrink by what is taken. That
  // also keeps it right when Process erases the taken bytes.
  pos_ += n;
  scan_ = scan_ > n ? scan_ - n : 0;
}

// The body's first line may be the first delimiter; otherwise it follows a
// preamble, which is skipped.
lib::Status MultipartReader::ProcessPreamble(bool final, bool& wait) {
  if (first_) {
    switch (DelimiterAtStart(final)) {
      case Match::kYes:
        first_ = false;
        // Nothing is consumed, because ProcessAfterDelimiter expects the buffer to begin with
        // "--boundary". The other path gets there by consuming at + 1 bytes, the '\n' included.
        state_ = State::kAfterDelimiter;
        return {};
      case Match::kMore:
        wait = true;
        return {};
      case Match::kNo:
        break;
    }
  }
  std::size_t at = 0;
  switch (FindDelimiterLine(final, at)) {
    case Match::kYes:
      first_ = false;
      Consume(at + 1);
      state_ = State::kAfterDelimiter;
      return {};
    case Match::kMore:
    case Match::kNo:
      if (final) return kEOF;
      // Once preamble bytes are dropped, the buffer no longer starts where the body does, and a
      // "--boundary" at its front could be the middle of a line.
      if (at > 0) first_ = false;
      Consume(at);
      wait = true;
      return {};
  }
  return {};
}

// The buffer begins with "--boundary": the closing delimiter, or one that
// opens a part and ends its line.
lib::Status MultipartReader::ProcessAfterDelimiter(bool final, bool& wait) {
  const std::string_view b = View();
  std::size_t pos = delim_.size();
  const std::size_t n = b.size();
  // Two bytes are needed to tell the closing "--" from a line end.
  if (!final && n < pos + 2) {
    wait = true;
    return {};
  }
  if (pos + 2 <= n && b[pos] == '-' && b[pos + 1] == '-') {
    state_ = State::kDone;
    return {};
  }
  while (pos < n && IsBlank(b[pos])) ++pos;
  if (pos < n && b[pos] == '\n') {
    ++pos;
  } else if (pos + 1 < n && b[pos] == '\r' && b[pos + 1] == '\n') {
    pos += 2;
  } else if (!final && (pos == n || (pos + 1 == n && b[pos] == '\r'))) {
    wait = true;
    return {};
  } else {
    return kEOF;
  }
  Consume(pos);
  // The header fields are cleared for each part; otherwise a part without a Content-Disposition
  // would take over the name of the one before.
  header_bytes_ = 0;
  disposition_.clear();
  part_type_.clear();
  state_ = State::kHeaders;
  return {};
}

// The part's header lines up to the empty line.
lib::Status MultipartReader::ProcessHeaders(bool final, bool& wait) {
  const std::string_view b = View();
  const std::size_t nl = b.find('\n', scan_);
  if (nl == std::string_view::npos) {
    if (final) return kEOF;
    if (static_cast<std::int64_t>(header_bytes_ + b.size()) > kValueAllowance) return kTooLarge;
    // The next call searches only the new bytes for the line end, while the line itself still
    // begins at the front of the buffer.
    scan_ = b.size();
    wait = true;
    return {};
  }
  std::string_view line(b.data(), nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  header_bytes_ += nl + 1;
  // The count covers all header lines of the part together, and the check above adds the
  // unfinished line, so a line that never ends can't grow the buffer beyond the allowance by more
  // than a slice.
  if (static_cast<std::int64_t>(header_bytes_) > kValueAllowance) return kTooLarge;
  if (line.empty()) {
    Consume(nl + 1);
    BeginPart();
    state_ = State::kContent;
    return {};
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return lib::Error("multipart: malformed MIME header line: " + std::string(line));
  const std::string name = lib::AsciiLower(lib::TrimSpace(line.substr(0, colon)));
  const std::string_view value = lib::TrimSpace(line.substr(colon + 1));
  // Copied, because `value` points into buf_, which Process trims later. If a header is repeated,
  // the last one counts.
  if (name == "content-disposition") disposition_ = std::string(value);
  if (name == "content-type") part_type_ = std::string(value);
  Consume(nl + 1);
  return {};
}

void MultipartReader::BeginPart() {
  part_start_ = true;
  // Skipping is the default: a part that isn't form-data or has no name is still read to its
  // delimiter, but leaves nothing in the form.
  sink_ = Sink::kSkip;
  value_.clear();
  file_ = FormFile();
  Params disp = ParseParams(disposition_);
  const std::string* field = disp.value == "form-data" ? disp.Find("name") : nullptr;
  if (field == nullptr || field->empty()) return;  // not a form field
  field_ = *field;
  const std::string* filename = disp.Find("filename");
  // An empty filename makes the part a plain value, so it appears in the form's values and not in
  // its files.
  if (filename == nullptr || filename->empty()) {
    sink_ = Sink::kValue;
    return;
  }
  sink_ = Sink::kFile;
  file_.filename = *filename;
  file_.contentType = part_type_;
}

// The part's content up to the line break before the next delimiter.
lib::Status MultipartReader::ProcessContent(bool final, bool& wait) {
  // The '\n' of the empty header line is already consumed, so line_delim_ can't match a delimiter
  // that follows directly. This check runs only until content is taken; later, "--boundary" at the
  // front of the buffer may be part of a line.
  if (part_start_) {
    // The delimiter may follow the headers' empty line at once.
    switch (DelimiterAtStart(final)) {
      case Match::kYes:
        state_ = State::kAfterDelimiter;
        return EndPart();
      case Match::kMore:
        wait = true;
        return {};
      case Match::kNo:
        break;
    }
  }
  const std::string_view b = View();
  std::size_t at = 0;
  const Match found = FindDelimiterLine(final, at);
  // The content ends before the delimiter's line break, "\r\n" or "\n".
  const std::size_t end = at > 0 && b[at - 1] == '\r' ? at - 1 : at;
  if (found == Match::kYes) {
    if (auto st = Emit(std::string_view(b.data(), end)); !st.ok()) return st;
    Consume(at + 1);
    state_ = State::kAfterDelimiter;
    return EndPart();
  }
  if (final) return kEOF;
  // What comes before a possible delimiter is passed on at once, so a large file never collects in
  // buf_. A '\r' just before that point stays behind, as it may belong to the delimiter's line
  // break.
  if (end > 0) {
    if (auto st = Emit(std::string_view(b.data(), end)); !st.ok()) return st;
    Consume(end);
  }
  wait = true;
  return {};
}

lib::Status MultipartReader::Emit(std::string_view content) {
  if (content.empty()) return {};
  part_start_ = false;
  switch (sink_) {
    case Sink::kSkip:
      return {};
    case Sink::kValue:
      // value_budget_ is what finished values have left over; the current value is charged only in
      // EndPart, so its size so far is added here.
      if (static_cast<std::int64_t>(value_.size() + content.size()) > value_budget_) return kTooLarge;
      value_.append(content);
      return {};
    case Sink::kFile:
      break;
  }
  file_.size += static_cast<std::int64_t>(content.size());
  // Once a temporary file is open, all further content goes there. With 32 MiB, a first file of 20
  // MiB leaves 12; a second of 15 MiB moves to disk and uses none of that, so a third of 10 MiB
  // still fits in memory.
  if (fd_ < 0 && file_.size <= file_budget_) {
    file_.content.append(content);
    return {};
  }
  if (fd_ < 0) {
    // Past the memory budget: the file goes to a temporary file.
    std::string base = temp_dir_;
    if (base.empty()) {
      const char* env = std::getenv("TMPDIR");
      base = env != nullptr && *env != '\0' ? env : "/tmp";
    }
    std::string path = base + "/multipart-XXXXXX";
    // mkostemp replaces the X's in `path` with the name it chose, so the path is stored only after
    // the call. O_CLOEXEC keeps the descriptor out of programs the server starts.
    fd_ = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd_ < 0) {
      return lib::Errorf("failed to store uploaded file: %w", lib::SysError("create temporary file in", base, errno));
    }
    // Set before the first write, so that the destructor removes the file if a write fails.
    file_.tempPath = std::move(path);
    std::string held;
    // The held bytes are written before the current piece to keep the file's order, and the swap
    // leaves `content` empty, as FormFile holds its bytes in one place only.
    held.swap(file_.content);
    if (auto st = lib::WriteAll(fd_, held, file_.tempPath); !st.ok()) {
      return lib::Errorf("failed to store uploaded file: %w", st.error());
    }
  }
  if (auto st = lib::WriteAll(fd_, content, file_.tempPath); !st.ok()) {
    return lib::Errorf("failed to store uploaded file: %w", st.error());
  }
  return {};
}

lib::Status MultipartReader::EndPart() {
  part_start_ = false;
  switch (sink_) {
    case Sink::kSkip:
      return {};
    case Sink::kValue:
      // Values are charged for the whole form, so many small ones run into the same limit as one
      // large one. A repeated field adds to its list in body order.
      value_budget_ -= static_cast<std::int64_t>(value_.size());
      form_->values[field_].push_back(std::move(value_));
      value_.clear();
      return {};
    case Sink::kFile:
      break;
  }
  if (fd_ >= 0) {
    const int fd = fd_;
    // Cleared before the close is checked, so the destructor doesn't close the descriptor again.
    // After a failed close tempPath is still set, and the destructor removes the file.
    fd_ = -1;
    if (::close(fd) != 0) {
      return lib::Errorf("failed to store uploaded file: %w", lib::SysError("close", file_.tempPath, errno));
    }
  } else {
    file_budget_ -= file_.size;
  }
  form_->files[field_].push_back(std::move(file_));
  file_ = FormFile();  // the form owns the temporary file now
  return {};
}

lib::Result<std::unique_ptr<MultipartForm>> ParseMultipartForm(std::string_view content_type, std::string_view body,
                                                               std::int64_t max_memory, const std::string& temp_dir) {
  auto reader = MultipartReader::Start(content_type, max_memory, temp_dir);
  if (!reader.ok()) return reader.error();
  if (auto st = (*reader)->Feed(body); !st.ok()) return st.error();
  // On any error the reader goes away on return, and with it the unfinished form and the temporary
  // files of both.
  return (*reader)->Finish();
}

}  // namespace kestova::server
