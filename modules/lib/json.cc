/*
 * Writes JSON text, either call by call through Writer or from a whole Value through Serialize,
 * which runs Writer::Write over the tree. Writer places commas, line breaks and indents itself,
 * from a stack with one flag per open container and a mark that a key was just written. Keys and
 * strings go through AppendString, which passes over long plain stretches in blocks. A number or
 * time that cannot be written becomes null and leaves an error in the status, so that must be
 * checked before the text is used.
 */
#include "lib/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "lib/format.h"
#include "lib/text.h"

namespace kestova::json {

namespace {

// Bytes that can be copied as they are: printable ASCII except '"', '\\',
// '<', '>' and '&'.
struct PlainTable {
  bool plain[256];
  constexpr PlainTable() : plain() {
    // Includes 0x7F. Bytes from 0x80 on stay false, so that AppendString decodes them as UTF-8.
    // PlainWord and the SSE2 test must keep to the same set, or the result would depend on which
    // one saw a byte.
    for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
    plain[static_cast<unsigned char>('"')] = false;
    plain[static_cast<unsigned char>('\\')] = false;
    plain[static_cast<unsigned char>('<')] = false;
    plain[static_cast<unsigned char>('>')] = false;
    plain[static_cast<unsigned char>('&')] = false;
  }
};
constexpr PlainTable kPlain;
constexpr char kHex[] = "0123456789abcdef";

// Whether all eight bytes of `w` are plain (the table's rule, tested a word
// at a time): none below 0x20 or from 0x80 on, none of '"', '\\', '<', '>',
// '&'. Long texts of plain bytes, Base64 pictures above all, pass a block
// per step rather than a byte.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
// A zero byte becomes 0xFF when 1 is subtracted, while its complement also has the high bit set. A
// borrow may mark the byte above a zero as well, so the result tells whether there is a zero, not
// where.
constexpr bool HasZeroByte(std::uint64_t w) { return ((w - kOnes) & ~w & kHighs) != 0; }
// Multiplying repeats `c` in all eight bytes, and the XOR turns each match into zero: for '"' the
// mask is 0x2222222222222222.
constexpr bool HasByte(std::uint64_t w, unsigned char c) { return HasZeroByte(w ^ (kOnes * c)); }
constexpr bool PlainWord(std::uint64_t w) {
  if ((w & kHighs) != 0) return false;
  // With every byte below 0x80, a byte below 0x20 borrows into its high bit.
  if (((w - kOnes * 0x20) & kHighs) != 0) return false;
  return !HasByte(w, '"') && !HasByte(w, '\\') && !HasByte(w, '<') && !HasByte(w, '>') && !HasByte(w, '&');
}

// The number of plain bytes at the start of `p` (up to `n`), found a block
// at a time; the bytes of an unfinished block are left to the caller.
std::size_t PlainPrefix(const unsigned char* p, std::size_t n) {
  // `i` never passes `n`, so `n - i` cannot wrap.
  std::size_t i = 0;
#if defined(__SSE2__)
  // As signed bytes, those below 0x20 and those from 0x80 on are both less
  // than 0x20.
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), lt = _mm_set1_epi8('<'),
                gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&');
  for (; n - i >= 16; i += 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i bad = _mm_cmplt_epi8(b, space);
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(b, quote));
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(b, backslash));
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(b, lt));
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(b, gt));
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(b, amp));
    // The word loop below may still take the first half of this block. With a quote at offset 10
    // it passes 8 bytes, and the caller goes on from there.
    if (_mm_movemask_epi8(bad) != 0) break;
  }
#endif
  for (; n - i >= sizeof(std::uint64_t); i += sizeof(std::uint64_t)) {
    std::uint64_t w;
    // memcpy reads a word from any alignment. Byte order does not matter, as PlainWord answers for
    // the word as a whole.
    std::memcpy(&w, p + i, sizeof w);
    if (!PlainWord(w)) break;
  }
  return i;
}

}  // namespace

// Appends `s` as a quoted JSON string. Bytes from `start` to `i` are accepted but not yet copied;
// each escape first flushes them, then moves `start` past the escaped input.
void AppendString(std::string& out, std::string_view s) {
  // Room for the text and its two quotes; escapes may still make the string grow.
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < n) {
    if (std::size_t run = PlainPrefix(p + i, n - i); run > 0) {
      i += run;
      continue;
    }
    unsigned char c = p[i];
    if (kPlain.plain[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(s.data() + start, i - start);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      ++i;
      start = i;
      continue;
    }
    int size;
    char32_t r = lib::DecodeRune(s, i, size);
    // The size separates a broken byte from a real U+FFFD, which takes three bytes in UTF-8 and is
    // copied unchanged. Only one byte is skipped, so decoding resumes at the very next one.
    if (r == 0xFFFD && size == 1) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      ++i;
      start = i;
      continue;
    }
    // JSON allows these two line separators raw, but older JavaScript treats them as line ends
    // inside a string literal.
    if (r == 0x2028 || r == 0x2029) {
      out.append(s.data() + start, i - start);
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += size;
      start = i;
      continue;
    }
    i += size;
  }
  out.append(s.data() + start, n - start);
  out.push_back('"');
}

const Value* Value::Find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const Object& o = as_object();
  // Searching from the back makes the last of equal keys win, as in Writer::Write.
  for (auto it = o.rbegin(); it != o.rend(); ++it)
    if (it->first == key) return &it->second;
  return nullptr;
}

Value* Value::Find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value*>(this)->Find(key));
}

// Turns null into an object first. A replaced key moves to the end, and the returned reference is
// lost once the same key is set again.
Value& Value::Set(std::string key, Value v) {
  if (is_null()) v_ = Object{};
  Object& o = as_object();
  // Drop every earlier member of that key so the object stays unambiguous.
  o.erase(std::remove_if(o.begin(), o.end(), [&](const Member& m) { return m.first == key; }),
          o.end());
  o.emplace_back(std::move(key), std::move(v));
  return o.back().second;
}

std::string_view Value::type_name() const {
  switch (type()) {
    case Type::kNull: return "null";
    case Type::kBool: return "boolean";
    case Type::kNumber: return "number";
    case Type::kString: return "string";
    case Type::kArray: return "array";
    case Type::kObject: return "object";
  }
  return "value";
}

// Called before each key and value to place the separator. The value after a key gets none, since
// Key already placed it; at the top level there is no container and so nothing to add.
void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_elements_.empty()) return;
  if (has_elements_.back()) out_.push_back(',');
  has_elements_.back() = true;
  if (indent_) {
    out_.push_back('\n');
    out_.append(has_elements_.size() * 2, ' ');
  }
}

void Writer::Open(char c) {
  // Must come before the push, because the comma belongs to the enclosing container.
  BeforeValue();
  out_.push_back(c);
  has_elements_.push_back(false);
}

void Writer::Close(char c) {
  // Read before the pop. An empty container closes on the same line, as {} or [].
  bool had = !has_elements_.empty() && has_elements_.back();
  if (!has_elements_.empty()) has_elements_.pop_back();
  if (had && indent_) {
    out_.push_back('\n');
    // After the pop the depth is the parent's, which lines the bracket up with the line that
    // opened it.
    out_.append(has_elements_.size() * 2, ' ');
  }
  out_.push_back(c);
}

void Writer::BeginObject() { Open('{'); }
void Writer::EndObject() { Close('}'); }
void Writer::BeginArray() { Open('['); }
void Writer::EndArray() { Close(']'); }

void Writer::Key(std::string_view key) {
  BeforeValue();
  AppendString(out_, key);
  out_.push_back(':');
  if (indent_) out_.push_back(' ');
  // Set last, since BeforeValue at the top of this method would otherwise clear it.
  after_key_ = true;
}

void Writer::String(std::string_view s) {
  BeforeValue();
  AppendString(out_, s);
}

void Writer::Int(std::int64_t v) {
  BeforeValue();
  // Enough for the longest value, the 20 characters of -9223372036854775808. to_chars adds no
  // terminating zero, so the length comes from r.ptr.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out_.append(buf, r.ptr);
}

void Writer::Uint(std::uint64_t v) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out_.append(buf, r.ptr);
}

void Writer::Double(double v) {
  BeforeValue();
  // JSON has no infinity or NaN. The null keeps the text well formed while the status carries the
  // error.
  if (!std::isfinite(v)) {
    Fail(lib::Errorf("json: unsupported value: %s", lib::FormatDouble(v)));
    out_ += "null";
    return;
  }
  lib::AppendDoubleJSON(out_, v);
}

void Writer::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
}

void Writer::Null() {
  BeforeValue();
  out_ += "null";
}

void Writer::Time(const lib::Time& t) {
  BeforeValue();
  int year = t.civil().year;
  // RFC 3339 has exactly four digits for the year.
  if (year < 0 || year > 9999) {
    Fail(lib::Error("Time.MarshalJSON: year outside of range [0,9999]"));
    out_ += "null";
    return;
  }
  out_.push_back('"');
  lib::AppendRFC3339(out_, t, true);
  out_.push_back('"');
}

// Writes a value with everything below it, calling itself once per nesting level, so deep values
// use stack in proportion.
void Writer::Write(const Value& v) {
  switch (v.type()) {
    case Value::Type::kNull:
      Null();
      return;
    case Value::Type::kBool:
      Bool(v.as_bool());
      return;
    case Value::Type::kNumber:
      Double(v.as_double());
      return;
    case Value::Type::kString:
      String(v.as_string());
      return;
    case Value::Type::kArray:
      BeginArray();
      for (const Value& e : v.as_array()) Write(e);
      EndArray();
      return;
    case Value::Type::kObject: {
      const Value::Object& o = v.as_object();
      // Sorts pointers, which leaves the const value untouched and copies no members.
      std::vector<const Value::Member*> sorted;
      sorted.reserve(o.size());
      for (const auto& m : o) sorted.push_back(&m);
      // Keys come out in byte order. The sort must be stable so that equal keys keep document
      // order: {"b":1,"a":2,"b":3} is written as {"a":2,"b":3}.
      std::stable_sort(sorted.begin(), sorted.end(),
                       [](const Value::Member* a, const Value::Member* b) { return a->first < b->first; });
      BeginObject();
      for (std::size_t i = 0; i < sorted.size(); ++i) {
        // Of equal keys only the last (in document order) is written.
        if (i + 1 < sorted.size() && sorted[i + 1]->first == sorted[i]->first) continue;
        Key(sorted[i]->first);
        Write(sorted[i]->second);
      }
      EndObject();
      return;
    }
  }
}

// Keeps the first error; later ones are dropped.
void Writer::Fail(lib::Error err) {
  if (status_.ok()) status_ = std::move(err);
}

lib::Result<std::string> Serialize(const Value& v, bool indent) {
  std::string out;
  Writer w(out, indent);
  w.Write(v);
  // Text with a null standing in for a refused value is discarded here, not returned.
  if (!w.status().ok()) return w.status().error();
  return out;
}

}  // namespace kestova::json
