// JSON values, the system's JSON writer and the JSON reader.
//
// Writing follows one set of rules everywhere: members in the order the
// caller writes them, object keys of free-form values sorted by byte order,
// '<', '>' and '&' as \u003c \u003e \u0026, control characters as \b \f \n
// \r \t or \u00XX, U+2028/U+2029 escaped, invalid UTF-8 as \ufffd, doubles in
// shortest form (exponent below 1e-6 and from 1e21), times as RFC 3339 with
// up to nine fraction digits. The indented form puts each member and element
// on its own line, two blanks per level, "key": value, empty containers as {}
// and [], no newline at the end.
//
//   std::string out;
//   json::Writer w(out, /*indent=*/true);
//   w.BeginObject(); w.Key("name"); w.String("a<b"); w.EndObject();
//   if (!w.status().ok()) ...        // non-finite double, time out of range
//
//   auto v = json::Parse(text);      // never throws; invalid UTF-8 is cleaned
//   if (v.ok()) if (const json::Value* n = v->Find("name")) ...
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lib/error.h"
#include "lib/time.h"

namespace kestova::json {

class Value {
 public:
  enum class Type : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
  using Array = std::vector<Value>;
  using Member = std::pair<std::string, Value>;
  // Members in document order; a key may repeat (the last one counts).
  using Object = std::vector<Member>;

  struct Number {
    double d = 0;
    std::int64_t i = 0;
    bool is_int = false;  // the literal was an integer that fits in int64
    bool operator==(const Number& o) const { return d == o.d && is_int == o.is_int && i == o.i; }
  };

  Value() = default;
  Value(std::nullptr_t) {}                                    // NOLINT
  Value(bool b) : v_(b) {}                                    // NOLINT
  Value(double d) : v_(Number{d, 0, false}) {}                // NOLINT
  Value(int i) : Value(static_cast<std::int64_t>(i)) {}       // NOLINT
  Value(std::int64_t i) : v_(Number{static_cast<double>(i), i, true}) {}  // NOLINT
  Value(std::string s) : v_(std::move(s)) {}                  // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}           // NOLINT
  Value(const char* s) : v_(std::string(s)) {}                // NOLINT
  Value(Array a) : v_(std::move(a)) {}                        // NOLINT
  Value(Object o) : v_(std::move(o)) {}                       // NOLINT
  static Value FromNumber(Number n) {
    Value v;
    v.v_ = n;
    return v;
  }

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::kNull; }
  bool is_bool() const { return type() == Type::kBool; }
  bool is_number() const { return type() == Type::kNumber; }
  bool is_string() const { return type() == Type::kString; }
  bool is_array() const { return type() == Type::kArray; }
  bool is_object() const { return type() == Type::kObject; }

  bool as_bool() const { return std::get<bool>(v_); }
  const Number& as_number() const { return std::get<Number>(v_); }
  double as_double() const { return std::get<Number>(v_).d; }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Object look-up: the last member with exactly this key, or nullptr.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  // Sets a member of an object (a null value becomes an empty object first),
  // replacing an existing member of that key.
  Value& Set(std::string key, Value v);

  // Type name for messages: "null", "boolean", "number", "string", "array",
  // "object".
  std::string_view type_name() const;

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  std::variant<std::monostate, bool, Number, std::string, Array, Object> v_;
};

class Writer {
 public:
  explicit Writer(std::string& out, bool indent = false) : out_(out), indent_(indent) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view s);
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  void Double(double v);  // a non-finite value fails the writer
  void Bool(bool v);
  void Null();
  void Time(const lib::Time& t);  // a year outside 0..9999 fails the writer
  // A free-form value; object keys are written sorted, the last of equal
  // keys winning.
  void Write(const Value& v);

  // Records the first failure; later writes still happen but the caller
  // must discard the text.
  void Fail(lib::Error err);
  const lib::Status& status() const { return status_; }

 private:
  void BeforeValue();
  void Open(char c);
  void Close(char c);

  std::string& out_;
  bool indent_;
  bool after_key_ = false;
  // One entry per open container: whether it has an element yet.
  std::vector<bool> has_elements_;
  lib::Status status_;
};

// Appends `s` as a JSON string literal with the system's escaping.
void AppendString(std::string& out, std::string_view s);

// Compact text of a free-form value.
lib::Result<std::string> Serialize(const Value& v, bool indent = false);

// Parses one JSON text (surrounding white space allowed). Invalid UTF-8 is
// replaced by U+FFFD first; nesting deeper than 512 levels is refused.
lib::Result<Value> Parse(std::string_view text);
// The same for the first JSON value of the text; what follows it is ignored.
lib::Result<Value> ParseFirst(std::string_view text);

}  // namespace kestova::json
