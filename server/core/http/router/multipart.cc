// multipart/form-data bodies (RFC 7578): form values in memory, files in
// memory up to a budget and in temporary files beyond it.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "lib/format.h"
#include "lib/fs.h"
#include "lib/text.h"
#include "server/core/http/router/http.h"

namespace kestova::server {

namespace {

// Form values may use this much beyond the file budget, as the framework
// that this API follows allows.
constexpr std::int64_t kValueAllowance = 10ll << 20;

struct Params {
  std::string value;  // the part before the first ';', lower-cased
  std::vector<std::pair<std::string, std::string>> params;  // names lower-cased

  const std::string* Find(std::string_view name) const {
    for (const auto& [k, v] : params) {
      if (k == name) return &v;
    }
    return nullptr;
  }
};

// "type; a=b; c=\"d;e\"" with quoted values and backslash escapes inside them.
Params ParseParams(std::string_view text) {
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

// Whether a boundary delimiter at `pos` (just after "--boundary") really ends
// there: "--" or optional blanks followed by a line end.
bool DelimiterEnds(std::string_view body, std::size_t pos) {
  if (body.substr(pos, 2) == "--") return true;
  while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
  return pos == body.size() || body[pos] == '\r' || body[pos] == '\n';
}

// The next delimiter line "\r\n--boundary" (or "\n--boundary") at or after
// `from`; gives the position of the line break and its length.
bool FindDelimiter(std::string_view body, const std::string& delim, std::size_t from, std::size_t& at,
                   std::size_t& eol) {
  for (std::size_t p = from; p < body.size();) {
    std::size_t hit = body.find(delim, p);
    if (hit == std::string_view::npos) return false;
    if (hit >= 1 && body[hit - 1] == '\n' && DelimiterEnds(body, hit + delim.size())) {
      eol = (hit >= 2 && body[hit - 2] == '\r') ? 2 : 1;
      at = hit - eol;
      return true;
    }
    p = hit + 1;
  }
  return false;
}

lib::Result<std::string> WriteTempFile(const std::string& dir, std::string_view content) {
  std::string base = dir;
  if (base.empty()) {
    const char* env = std::getenv("TMPDIR");
    base = env != nullptr && *env != '\0' ? env : "/tmp";
  }
  std::string path = base + "/multipart-XXXXXX";
  int fd = ::mkstemp(path.data());
  if (fd < 0) return lib::SysError("create temporary file in", base, errno);
  lib::Status st = lib::WriteAll(fd, content, path);
  if (::close(fd) != 0 && st.ok()) st = lib::SysError("close", path, errno);
  if (!st.ok()) {
    ::unlink(path.c_str());
    return st.error();
  }
  return path;
}

}  // namespace

lib::Result<std::unique_ptr<MultipartForm>> ParseMultipartForm(std::string_view content_type, std::string_view body,
                                                               std::int64_t max_memory, const std::string& temp_dir) {
  Params ct = ParseParams(content_type);
  if (ct.value != "multipart/form-data") return lib::Error("request Content-Type isn't multipart/form-data");
  const std::string* boundary = ct.Find("boundary");
  if (boundary == nullptr || boundary->empty()) return lib::Error("no multipart boundary param in Content-Type");
  const std::string delim = "--" + *boundary;

  // The first delimiter may open the body or follow a preamble line.
  std::size_t pos = std::string_view::npos;
  if (lib::StartsWith(body, delim) && DelimiterEnds(body, delim.size())) {
    pos = 0;
  } else {
    std::size_t at = 0, eol = 0;
    if (FindDelimiter(body, delim, 0, at, eol)) pos = at + eol;
  }
  if (pos == std::string_view::npos) return lib::Error("multipart: NextPart: EOF");

  auto form = std::make_unique<MultipartForm>();
  std::int64_t file_budget = max_memory;
  std::int64_t value_budget = max_memory + kValueAllowance;
  for (;;) {
    pos += delim.size();
    if (body.substr(pos, 2) == "--") break;  // the closing delimiter
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) == "\r\n") {
      pos += 2;
    } else if (body.substr(pos, 1) == "\n") {
      pos += 1;
    } else {
      return lib::Error("multipart: NextPart: EOF");
    }

    // Part headers up to the empty line.
    std::string disposition, part_type;
    for (;;) {
      std::size_t nl = body.find('\n', pos);
      if (nl == std::string_view::npos) return lib::Error("multipart: NextPart: EOF");
      std::string_view line = body.substr(pos, nl - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      pos = nl + 1;
      if (line.empty()) break;
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return lib::Error("multipart: malformed MIME header line: " + std::string(line));
      std::string name = lib::AsciiLower(lib::TrimSpace(line.substr(0, colon)));
      std::string_view value = lib::TrimSpace(line.substr(colon + 1));
      if (name == "content-disposition") disposition = std::string(value);
      if (name == "content-type") part_type = std::string(value);
    }

    std::size_t end = 0, eol = 0;
    if (!FindDelimiter(body, delim, pos, end, eol)) return lib::Error("multipart: NextPart: EOF");
    std::string_view content = body.substr(pos, end - pos);
    pos = end + eol;

    Params disp = ParseParams(disposition);
    const std::string* field = disp.value == "form-data" ? disp.Find("name") : nullptr;
    if (field == nullptr || field->empty()) continue;  // not a form field
    const std::string* filename = disp.Find("filename");
    const auto size = static_cast<std::int64_t>(content.size());
    if (filename == nullptr || filename->empty()) {
      if (size > value_budget) return lib::Error("multipart: message too large");
      value_budget -= size;
      form->values[*field].emplace_back(content);
      continue;
    }
    FormFile file;
    file.filename = *filename;
    file.contentType = part_type;
    file.size = size;
    if (size <= file_budget) {
      file.content = std::string(content);
      file_budget -= size;
    } else {
      auto path = WriteTempFile(temp_dir, content);
      if (!path.ok()) return lib::Errorf("failed to store uploaded file: %w", path.error());
      file.tempPath = std::move(*path);
    }
    form->files[*field].push_back(std::move(file));
  }
  return form;
}

}  // namespace kestova::server
