/*
 * Puts the handlers' view of a request and its reply on top of Beast messages and the connection
 * they came from. A request is decoded when it is built, then Next walks the handler chain over
 * it. The body is not read until a handler asks: Body collects it in memory, while
 * MultipartFormData may pass a large one to a form reader as it arrives. The connection yields the
 * body once, so both ways share body_read_ and body_status_ to remember that it was taken and how
 * that ended. Uploaded files stay in memory or in temporary files, which live as long as their
 * form.
 */
#include "server/core/http/router/http.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <vector>

#include "lib/fs.h"
#include "lib/text.h"
#include "server/core/http/router/multipart.h"
#include "server/core/http/router/router.h"
#include "server/core/transport/listener/http_handler.h"

namespace kestova::server {

namespace http = boost::beast::http;

namespace {

// Both conversions copy nothing; the result is valid only while the bytes behind it are.
boost::beast::string_view BeastView(std::string_view s) { return {s.data(), s.size()}; }
std::string_view StdView(boost::beast::string_view s) { return {s.data(), s.size()}; }

// Gives -1 for a character that is not a hex digit, which Unescape takes as a broken escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; `plus_is_space` for query texts.
std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must exist: "%4" at the end of the text fails here, "%41" does not. One broken
      // escape makes the whole text undecodable.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, the '/' character.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string CleanHeaderValue(std::string_view value) {
  std::string v(value);
  // A line break would end the header line and let the rest of the value be read as further
  // headers, so each CR and LF becomes a space.
  for (char& c : v) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return v;
}

}  // namespace

std::optional<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }

// ---------------------------------------------------------------------------
// Request

Request::Request(Native& native, const RequestEnv& env, std::string raw_path, std::string raw_query)
    : native_(&native), env_(&env), raw_path_(std::move(raw_path)), raw_query_(std::move(raw_query)) {
  // A path that does not decode, such as "/a%zz", is used as sent instead of failing the request.
  auto decoded = PathUnescape(raw_path_);
  path_ = decoded ? std::move(*decoded) : raw_path_;
  // The address comes from the connection's peer, not from a header such as X-Forwarded-For, which
  // the client can fill in freely.
  client_ip_ = ClientIPFromPeer(native.conn.RemoteAddress());
  ctx_ = native.conn.Context();
}

Request::~Request() = default;

std::string_view Request::Method() const { return StdView(native_->req.method_string()); }

// Gives the first pair that matches and decodes: "a=1&a=2" gives "1", and "a=%zz&a=2" gives "2". A
// key without '=' gives an empty text, which differs from no value for an absent key.
std::optional<std::string> Request::Query(std::string_view key) const {
  std::string_view rest = raw_query_;
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // A ';' separator is refused, as in the framework this API follows.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    // The pair is split before decoding, so an encoded "%3D" or "%26" stays part of the key or
    // value.
    auto k = Unescape(pair.substr(0, eq), true);
    if (!k || *k != key) continue;
    auto v = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!v) continue;
    return v;
  }
  return std::nullopt;
}

// An absent header gives an empty view; HasHeader tells it from one sent empty. The view points
// into the Beast message.
std::string_view Request::Header(std::string_view name) const { return StdView(native_->req[BeastView(name)]); }

bool Request::HasHeader(std::string_view name) const {
  return native_->req.find(BeastView(name)) != native_->req.end();
}

std::string Request::Cookie(std::string_view name) const {
  auto [first, last] = native_->req.equal_range(http::field::cookie);
  for (auto it = first; it != last; ++it) {
    std::string_view line = StdView(it->value());
    for (const std::string& part : lib::Split(line, ";")) {
      std::string_view p = lib::TrimSpace(part);
      std::size_t eq = p.find('=');
      if (eq == std::string_view::npos) continue;
      if (lib::TrimSpace(p.substr(0, eq)) != name) continue;
      std::string_view v = lib::TrimSpace(p.substr(eq + 1));
      // Strips one pair of surrounding quotes. The size test keeps a lone quote, which is both
      // front and back, from making the length size - 2 wrap around.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      // The view points into the split piece, which does not outlive the loop, so the value is
      // copied out.
      return std::string(v);
    }
  }
  return "";
}

// No value means the length is unknown, as with a chunked body; callers then depend on counting
// the bytes as they arrive.
std::optional<std::uint64_t> Request::DeclaredLength() const {
  auto it = native_->req.find(http::field::content_length);
  if (it == native_->req.end()) return std::nullopt;
  // The parser has already checked the value.
  std::uint64_t n = 0;
  for (char c : StdView(it->value())) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

lib::Status Request::ReadRest(std::int64_t limit,
                              const std::function<lib::Status(const char*, std::size_t)>& sink) const {
  const lib::Error too_large("http: request body too large");
  // Bytes already held in the body count towards the limit. A declared length over it is refused
  // before anything is read from the connection.
  std::int64_t total = static_cast<std::int64_t>(native_->req.body().size());
  if (auto declared = DeclaredLength(); total > limit || (declared && *declared > static_cast<std::uint64_t>(limit))) {
    return too_large;
  }
  std::vector<char> chunk(256 * 1024);
  for (;;) {
    auto n = native_->conn.ReadBody(chunk.data(), chunk.size());
    if (!n.ok()) return n.error();
    if (*n == 0) return {};
    total += static_cast<std::int64_t>(*n);
    // Checked before the sink sees the chunk, so no bytes past the limit are passed on. With a
    // limit of 1000 and an empty body, chunks of 600 and 500 give the sink only the first.
    if (total > limit) return too_large;
    if (auto st = sink(chunk.data(), *n); !st.ok()) return st;
  }
}

lib::Status Request::ReadWholeBody() const {
  // The body can be taken from the connection once. The flag is set before reading, so a failed
  // read is not tried again and later callers get the same error. MultipartFormData sets the same
  // flag when it reads the body itself.
  if (body_read_) return body_status_;
  body_read_ = true;
  std::string& body = native_->req.body();
  body_status_ = ReadRest(body_limit_ > 0 ? body_limit_ : kDefaultBodyLimit, [&](const char* data, std::size_t n) {
    body.append(data, n);
    return lib::Status{};
  });
  return body_status_;
}

lib::Result<std::string_view> Request::Body() const {
  if (auto st = ReadWholeBody(); !st.ok()) return st.error();
  // The view points into the request's own body string and is valid only while the request lives
  // and that string is unchanged.
  return std::string_view(native_->req.body());
}

lib::Result<const MultipartForm*> Request::MultipartFormData() {
  // A parsed form is kept and owned by the request, so later calls give the same pointer.
  if (form_) return static_cast<const MultipartForm*>(form_.get());
  const std::int64_t limit = body_limit_ > 0 ? body_limit_ : kDefaultBodyLimit;
  const auto declared = DeclaredLength();
  const bool small = declared && *declared <= static_cast<std::uint64_t>(kMultipartMemory);
  lib::Result<std::unique_ptr<MultipartForm>> form = lib::Error("no form");
  // The body is taken whole when it was already read, when its declared length fits into
  // kMultipartMemory, or when the limit does not allow more than that anyway. Body() then still
  // works after the form is parsed.
  if (body_read_ || small || limit <= kMultipartMemory) {
    auto body = Body();
    if (!body.ok()) return body.error();
    form = ParseMultipartForm(Header("Content-Type"), *body);
  } else {
    // A body without a declared length is held in memory up to
    // kMultipartMemory; a larger one is read as a form while it arrives, so
    // that only its files' temporary files hold it.
    body_read_ = true;
    std::string& held = native_->req.body();
    std::unique_ptr<MultipartReader> reader;
    // Starts the reader with what is held so far.
    auto start = [&]() -> lib::Status {
      auto started = MultipartReader::Start(Header("Content-Type"));
      if (!started.ok()) return started.error();
      reader = std::move(*started);
      lib::Status st = reader->Feed(held);
      // Swapping with an empty string gives the memory back, which clear() need not do. It has to
      // follow Feed, which reads from held.
      std::string().swap(held);
      return st;
    };
    // A declared length that gets here is above kMultipartMemory, so holding its beginning first
    // would gain nothing.
    if (declared) {
      if (body_status_ = start(); !body_status_.ok()) return body_status_.error();
    }
    body_status_ = ReadRest(limit, [&](const char* data, std::size_t n) -> lib::Status {
      // While there is no reader, chunks collect in held. The chunk that would pass
      // kMultipartMemory starts the reader, which gets the held bytes first and then this chunk,
      // so the body's order is kept.
      if (!reader && static_cast<std::int64_t>(held.size() + n) <= kMultipartMemory) {
        held.append(data, n);
        return {};
      }
      if (!reader) {
        if (auto st = start(); !st.ok()) return st;
      }
      return reader->Feed(std::string_view(data, n));
    });
    if (!body_status_.ok()) return body_status_.error();
    // No reader was started, so the whole body fitted and held has all of it; Body() can still
    // return it.
    if (!reader) {
      form = ParseMultipartForm(Header("Content-Type"), held);
    } else {
      form = reader->Finish();
      // The body itself was not kept.
      body_status_ = lib::Error("http: request body was read as a multipart form");
    }
  }
  if (!form.ok()) return form.error();
  form_ = std::move(*form);
  return static_cast<const MultipartForm*>(form_.get());
}

// An unknown name and an empty parameter both give an empty text.
std::string Request::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return "";
}

bool Request::IsTLS() const { return native_->conn.IsTLS(); }

std::unique_ptr<HijackedConnection> Request::Hijack() {
  if (hijacked_) return nullptr;
  auto hc = native_->conn.Hijack();
  // Set only on success: when the connection declines, a reply can still be sent and a later call
  // may try again.
  if (hc) hijacked_ = true;
  return hc;
}

void Request::Next(Response& res) {
  // index_ is shared by nested calls, so a handler that calls Next runs the rest from inside
  // itself. In a chain of three, when handler 0 calls Next, index_ goes to 1, runs 1 and 2 and
  // stops at 3; back in the outer loop it becomes 4 and that loop ends too, so no handler runs
  // twice. A handler that just returns is followed by the next one through the loop.
  ++index_;
  while (chain_ != nullptr && !aborted_ && index_ < static_cast<int>(chain_->size())) {
    (*chain_)[static_cast<std::size_t>(index_)](*this, res);
    ++index_;
  }
}

// The pointer leads into the request's own map; null means that the key was not set.
const std::any* Request::GetValue(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------------------
// Response

Response::Response(Request::Native& native) : native_(&native) {}

int Response::Status() const { return static_cast<int>(native_->res.result_int()); }

void Response::SetStatus(int status) {
  native_->res.result(static_cast<unsigned>(status));
  written_ = true;
}

void Response::SetHeader(std::string_view name, std::string_view value) {
  // Replaces earlier headers of the same name, while AddHeader keeps them and adds another, as
  // several Set-Cookie headers need.
  native_->res.set(BeastView(name), CleanHeaderValue(value));
}

void Response::AddHeader(std::string_view name, std::string_view value) {
  native_->res.insert(BeastView(name), CleanHeaderValue(value));
}

void Response::DelHeader(std::string_view name) { native_->res.erase(BeastView(name)); }

std::string_view Response::Header(std::string_view name) const {
  return StdView(native_->res[BeastView(name)]);
}

std::string& Response::Body() {
  // Handing out the body counts as writing, even if the caller then adds nothing.
  written_ = true;
  return native_->res.body();
}

void Response::Write(int status, std::string_view content_type, std::string body) {
  SetStatus(status);
  // An empty content type leaves a Content-Type set earlier in place.
  if (!content_type.empty()) SetHeader("Content-Type", content_type);
  native_->res.body() = std::move(body);
}

void Response::JSON(int status, const json::Value& value) {
  std::string out;
  json::Writer w(out);
  w.Write(value);
  // The text is built apart from the reply and checked first, so a half-written value is dropped
  // and the caller's status gives way to 500.
  if (!w.status().ok()) {
    // Only non-finite numbers get here; the caller's value is a bug.
    out.clear();
    json::Writer fallback(out);
    fallback.BeginObject();
    fallback.Key("error");
    fallback.String("Internal server error");
    fallback.EndObject();
    Write(500, kJSONContentType, std::move(out));
    return;
  }
  Write(status, kJSONContentType, std::move(out));
}

void Response::JSONText(int status, std::string json) { Write(status, kJSONContentType, std::move(json)); }

bool Response::SendBody(std::unique_ptr<ReplyBody> body) {
  written_ = true;
  // The connection's reply body takes the place of the text body, so text written earlier is
  // dropped.
  native_->res.body().clear();
  return native_->conn.SetReplyBody(std::move(body));
}

void Response::Reset() {
  native_->conn.SetReplyBody(nullptr);
  HTTPResponse& res = native_->res;
  // Version and keep-alive belong to the exchange with the client, not to the dropped reply, so
  // they are read before the message is replaced.
  const unsigned version = res.version();
  const bool keep = res.keep_alive();
  res = HTTPResponse{};
  res.version(version);
  // Has to follow the version, since Beast chooses the Connection header for keep-alive by the
  // HTTP version.
  res.keep_alive(keep);
  res.result(http::status::ok);
  written_ = false;
}

// ---------------------------------------------------------------------------
// Multipart forms

lib::Result<std::string> FormFile::ReadAll() const {
  // An empty tempPath means that the content is in memory; otherwise the temporary file holds it.
  // CopyTo and the form's destructor go by the same rule.
  if (tempPath.empty()) return content;
  return lib::ReadFile(tempPath, static_cast<std::size_t>(size) + 1);
}

lib::Result<std::int64_t> FormFile::CopyTo(const std::function<lib::Status(std::string_view)>& sink,
                                            std::int64_t max) const {
  if (tempPath.empty()) {
    // A negative max copies nothing. Here the sink is called once even for an empty part, while
    // the file branch does not call it when there is nothing to read.
    const std::string_view part =
        std::string_view(content).substr(0, static_cast<std::size_t>(std::max<std::int64_t>(max, 0)));
    if (auto st = sink(part); !st.ok()) return st.error();
    return static_cast<std::int64_t>(part.size());
  }
  const int fd = ::open(tempPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return lib::SysError("open", tempPath, errno);
  // Closes the file on each way out, also when the sink refuses a piece.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::vector<char> buf(256 * 1024);
  std::int64_t copied = 0;
  while (copied < max) {
    // The last read is cut to what max still allows: for a max of 300000 the reads ask for up to
    // 262144 and then 37856 bytes.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::int64_t>(max - copied, static_cast<std::int64_t>(buf.size())));
    const ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lib::SysError("read", tempPath, errno);
    // The file may end before max, so the returned count can be smaller.
    if (n == 0) break;
    if (auto st = sink(std::string_view(buf.data(), static_cast<std::size_t>(n))); !st.ok()) return st.error();
    copied += n;
  }
  return copied;
}

MultipartForm::~MultipartForm() {
  // The form owns its temporary files, so a file's content has to be read or copied before the
  // form, and with it the request that keeps it, goes away.
  for (auto& [name, list] : files) {
    for (auto& f : list) {
      if (!f.tempPath.empty()) ::unlink(f.tempPath.c_str());
    }
  }
}

// Gives the first value when a name was sent several times. The pointer leads into the form and
// ends with it.
const std::string* MultipartForm::Value(std::string_view name) const {
  auto it = values.find(std::string(name));
  return it == values.end() || it->second.empty() ? nullptr : &it->second.front();
}

const FormFile* MultipartForm::File(std::string_view name) const {
  auto it = files.find(std::string(name));
  return it == files.end() || it->second.empty() ? nullptr : &it->second.front();
}

}  // namespace kestova::server
