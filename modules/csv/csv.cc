#include "csv/csv.h"

#include <cstring>

#include "lib/format.h"

namespace kestova::csv {

namespace {

constexpr std::size_t kReadSize = 64 * 1024;

// Length of the white-space character at the start of `s` (Unicode's White_Space
// in UTF-8), 0 when it starts with none.
std::size_t SpaceAt(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && s.size() >= 2) {
    const auto d = static_cast<unsigned char>(s[1]);
    return d == 0x85 || d == 0xA0 ? 2 : 0;
  }
  if (s.size() >= 3) {
    const auto d = static_cast<unsigned char>(s[1]), e = static_cast<unsigned char>(s[2]);
    if (c == 0xE1 && d == 0x9A && e == 0x80) return 3;  // U+1680
    if (c == 0xE2 && d == 0x80 && (e <= 0x8A || e == 0xA8 || e == 0xA9 || e == 0xAF)) return 3;
    if (c == 0xE2 && d == 0x81 && e == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && d == 0x80 && e == 0x80) return 3;  // U+3000
  }
  return 0;
}

std::string_view TrimLeadingSpace(std::string_view s) {
  for (std::size_t n; (n = SpaceAt(s)) > 0;) s.remove_prefix(n);
  return s;
}

// Length of the line end at the end of `s`: "\n" or "\r\n".
std::size_t LineEndLength(std::string_view s) {
  if (s.size() >= 2 && s[s.size() - 2] == '\r' && s.back() == '\n') return 2;
  if (!s.empty() && s.back() == '\n') return 1;
  return 0;
}

// A line with "\r\n" at its end written as "\n".
void NormaliseLineEnd(std::string& line) {
  if (line.size() >= 2 && line[line.size() - 2] == '\r' && line.back() == '\n') {
    line.erase(line.size() - 2, 1);
  }
}

}  // namespace

ByteSource StringSource(std::string_view text) {
  return [text](char* buf, std::size_t n) mutable -> lib::Result<std::size_t> {
    const std::size_t k = std::min(n, text.size());
    std::memcpy(buf, text.data(), k);
    text.remove_prefix(k);
    return k;
  };
}

Reader::Reader(ByteSource source, Options opts)
    : source_(std::move(source)),
      opts_(opts),
      valid_(static_cast<unsigned char>(opts.Separator) < 0x80 && opts.Separator != '"' && opts.Separator != '\r' &&
             opts.Separator != '\n') {}

lib::Result<bool> Reader::ReadLine(std::string& line) {
  line.clear();
  for (;;) {
    const std::size_t nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      line.append(buf_, pos_, nl + 1 - pos_);
      record_bytes_ += nl + 1 - pos_;
      pos_ = nl + 1;
      return true;
    }
    line.append(buf_, pos_, std::string::npos);
    record_bytes_ += buf_.size() - pos_;
    buf_.clear();
    pos_ = 0;
    if (eof_) return !line.empty();
    buf_.resize(kReadSize);
    auto got = source_(buf_.data(), buf_.size());
    if (!got.ok()) {
      buf_.clear();
      source_failed_ = true;
      return got.error();
    }
    buf_.resize(*got);
    if (*got == 0) eof_ = true;
  }
}

lib::Result<bool> Reader::Next(std::vector<std::string>& row) {
  source_failed_ = false;
  record_bytes_ = 0;
  row.clear();
  if (!valid_) return lib::Error("invalid separator");
  const char sep_char = opts_.Separator;
  std::string line;
  // Empty lines are no rows.
  for (;;) {
    auto more = ReadLine(line);
    if (!more.ok()) return more.error();
    if (!*more) return false;
    ++line_no_;
    if (line.size() != LineEndLength(line)) break;
  }
  const std::size_t record_line = line_no_;
  NormaliseLineEnd(line);

  std::string_view rest(line);
  for (;;) {
    if (opts_.TrimLeadingSpace) rest = TrimLeadingSpace(rest);
    if (rest.empty() || rest[0] != '"') {
      // Unquoted: up to the next separator or the line's end.
      const std::size_t sep = rest.find(sep_char);
      if (sep != std::string_view::npos) {
        row.emplace_back(rest.substr(0, sep));
        rest.remove_prefix(sep + 1);
        continue;
      }
      row.emplace_back(rest.substr(0, rest.size() - LineEndLength(rest)));
      break;
    }
    // Quoted: may run over several lines.
    std::string field;
    rest.remove_prefix(1);
    bool ended_row = false;
    for (;;) {
      const std::size_t q = rest.find('"');
      if (q != std::string_view::npos) {
        field.append(rest.substr(0, q));
        rest.remove_prefix(q + 1);
        if (!rest.empty() && rest[0] == '"') {  // "" is one quote
          field.push_back('"');
          rest.remove_prefix(1);
        } else if (!rest.empty() && rest[0] == sep_char) {
          rest.remove_prefix(1);
          break;
        } else if (LineEndLength(rest) == rest.size()) {  // the line's end
          ended_row = true;
          break;
        } else {
          field.push_back('"');  // a lone quote is text
        }
      } else if (!rest.empty()) {
        field.append(rest);  // the field goes on in the next line
        auto more = ReadLine(line);
        if (!more.ok()) return more.error();
        if (!*more) {  // the input ends inside the field: take it as it is
          ended_row = true;
          break;
        }
        ++line_no_;
        NormaliseLineEnd(line);
        rest = line;
      } else {
        ended_row = true;  // end of input right after the opening text
        break;
      }
    }
    row.push_back(std::move(field));
    if (ended_row) break;
  }

  if (fields_ == 0) {
    fields_ = row.size();
  } else if (row.size() != fields_) {
    return lib::Errorf("record on line %d: wrong number of fields", record_line);
  }
  return true;
}

}  // namespace kestova::csv
