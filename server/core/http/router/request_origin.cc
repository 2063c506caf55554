/*
 * Turns header text into checked values, a media type or an http(s) origin, and compares an origin
 * with the address a request was sent to. The scanners take the text and an index by reference and
 * move the index past what they accept, so ParseMediaType can run them one after another. Origins
 * and Host headers both go through HostAndPort, which gives them one form, a lower-case host and a
 * filled-in port, so IsOwnOrigin can use plain equality. Malformed input gives nullopt or false,
 * not a partial result.
 */
#include "server/core/http/router/request_origin.h"

#include "lib/text.h"

namespace kestova::server {

namespace {

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool IsOWS(char c) { return c == ' ' || c == '\t'; }

// May leave i at the end of the text, so callers check the bounds before they read s[i].
void SkipOWS(std::string_view s, std::size_t& i) {
  while (i < s.size() && IsOWS(s[i])) ++i;
}

// A token at s[i], moving i past it; empty when there is none.
std::string_view Token(std::string_view s, std::size_t& i) {
  const std::size_t start = i;
  while (i < s.size() && IsTokenChar(s[i])) ++i;
  return s.substr(start, i - start);
}

// A quoted text at s[i] (RFC 9110 quoted-string), unquoted; none when malformed.
std::optional<std::string> Quoted(std::string_view s, std::size_t& i) {
  if (i >= s.size() || s[i] != '"') return std::nullopt;
  std::string out;
  for (++i; i < s.size(); ++i) {
    // As unsigned, bytes from 0x80 up lie above the control range and are accepted; a signed char
    // would make them negative and refuse them.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      ++i;
      return out;
    }
    if (c == '\\') {
      // A backslash takes the next byte as it is, so "a\"b" yields a"b. With nothing after it the
      // text is malformed.
      if (++i == s.size()) return std::nullopt;
      const auto e = static_cast<unsigned char>(s[i]);
      if (e != '\t' && (e < 0x20 || e == 0x7f)) return std::nullopt;
      out.push_back(static_cast<char>(e));
      continue;
    }
    if (c != '\t' && (c < 0x20 || c == 0x7f)) return std::nullopt;
    out.push_back(static_cast<char>(c));
  }
  return std::nullopt;
}

bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '%';
}

// "host[:port]" as a Host header or the authority of an origin writes it;
// the port is `default_port` when none is written.
std::optional<std::pair<std::string, std::uint16_t>> HostAndPort(std::string_view s, std::uint16_t default_port) {
  std::string_view host;
  std::string_view rest;
  if (!s.empty() && s.front() == '[') {
    // The shortest content is "::", which puts the closing bracket at index 3.
    const std::size_t close = s.find(']');
    if (close == std::string_view::npos || close < 3) return std::nullopt;
    for (char c : s.substr(1, close - 1)) {
      const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!hex && c != ':' && c != '.') return std::nullopt;
    }
    host = s.substr(0, close + 1);
    rest = s.substr(close + 1);
  } else {
    const std::size_t colon = s.find(':');
    host = s.substr(0, colon);
    // Keeps the colon, so both forms of host hand on either nothing or ":port".
    rest = colon == std::string_view::npos ? std::string_view() : s.substr(colon);
    if (host.empty()) return std::nullopt;
    for (char c : host) {
      if (!IsHostChar(c)) return std::nullopt;
    }
  }
  std::uint16_t port = default_port;
  if (!rest.empty()) {
    // A colon and one to five digits: "host:" is refused, and n stays at 99999 or less, so it
    // can't overflow before the range check.
    if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return std::nullopt;
    std::uint32_t n = 0;
    for (char c : rest.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (n == 0 || n > 65535) return std::nullopt;
    port = static_cast<std::uint16_t>(n);
  }
  return std::make_pair(lib::AsciiLower(host), port);
}

std::uint16_t DefaultPort(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

}  // namespace

std::optional<MediaType> ParseMediaType(std::string_view text) {
  std::size_t i = 0;
  SkipOWS(text, i);
  MediaType mt;
  mt.type = std::string(Token(text, i));
  if (mt.type.empty() || i >= text.size() || text[i] != '/') return std::nullopt;
  ++i;
  mt.subtype = std::string(Token(text, i));
  if (mt.subtype.empty()) return std::nullopt;
  for (;;) {
    SkipOWS(text, i);
    // The only successful way out: the whole text must have been used up.
    if (i == text.size()) return mt;
    // A comma ends up here, which is how a list of several types is refused.
    if (text[i] != ';') return std::nullopt;
    ++i;
    SkipOWS(text, i);
    // An empty parameter ("a/b;" or "a/b; ;c=d") is tolerated, as browsers send none of them.
    if (i == text.size() || text[i] == ';') continue;
    const std::string_view name = Token(text, i);
    if (name.empty() || i >= text.size() || text[i] != '=') return std::nullopt;
    ++i;
    std::string value;
    if (i < text.size() && text[i] == '"') {
      auto q = Quoted(text, i);
      if (!q) return std::nullopt;
      value = std::move(*q);
    } else {
      value = std::string(Token(text, i));
      // An unquoted value must not be empty, while a quoted "" is accepted as an empty value.
      if (value.empty()) return std::nullopt;
    }
    // Repeated names are all kept, in the order they were sent.
    mt.params.emplace_back(lib::AsciiLower(name), std::move(value));
  }
}

std::optional<Origin> ParseOrigin(std::string_view text) {
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  Origin o;
  o.scheme = lib::AsciiLower(text.substr(0, sep));
  if (o.scheme != "http" && o.scheme != "https") return std::nullopt;
  const std::string_view authority = text.substr(sep + 3);
  // Even a lone trailing "/" is refused, as a serialised origin ends with its authority.
  if (authority.find_first_of("/?#@") != std::string_view::npos) return std::nullopt;
  auto hp = HostAndPort(authority, DefaultPort(o.scheme));
  if (!hp) return std::nullopt;
  o.host = std::move(hp->first);
  o.port = hp->second;
  return o;
}

bool IsOwnOrigin(std::string_view origin, std::string_view host_header, bool tls) {
  auto o = ParseOrigin(origin);
  if (!o) return false;
  const std::string_view scheme = tls ? "https" : "http";
  if (o->scheme != scheme) return false;
  auto own = HostAndPort(lib::TrimSpace(host_header), DefaultPort(scheme));
  return own && own->first == o->host && own->second == o->port;
}

}  // namespace kestova::server
