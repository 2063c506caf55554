// The dynamic value that output templates compute with: texts, one 64-bit
// integer kind, doubles, booleans, points in time, lists, maps, records and
// null, plus "missing" for a map key that is not there.
//
//   auto data = templateengine::Value::Of(txn);            // a described record, not copied
//   auto sample = templateengine::Value::Map({{"FamilyName", Value::String("Novak")}});
//   std::string text = value.Text();                        // the printed form
//
// Values read out of described records (lib::View) and json::Value trees
// borrow them: the data must outlive every value taken from it. Values that
// functions make own what they hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json.h"
#include "lib/record.h"
#include "lib/time.h"

namespace kestova::templateengine {

class Value {
 public:
  enum class Kind : std::uint8_t {
    kMissing,  // no value: a map key that is not there, printed "<no value>"
    kNil,      // null: an absent reference or a JSON null, printed "<nil>"
    kBool,
    kInt,
    kDouble,
    kString,
    kTime,
    kList,
    kMap,
    kRecord,
  };
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value, std::less<>>;

  Value() = default;  // missing
  static Value Nil() { return Value(Kind::kNil); }
  static Value Bool(bool b);
  static Value Int(std::int64_t i);
  static Value Double(double d);
  static Value String(std::string s);
  // A text that lives elsewhere (in the data or the template).
  static Value StringRef(std::string_view s);
  static Value Time(const lib::Time& t);
  static Value OwnList(List items);
  static Value OwnMap(Map entries);
  // A value inside a described record.
  static Value FromView(const lib::View& v);
  static Value FromJSON(const json::Value& v);
  template <class R>
  static Value Of(const R& rec) {
    return FromView(lib::View::Of(rec));
  }

  Kind kind() const { return kind_; }
  bool is_missing() const { return kind_ == Kind::kMissing; }
  // Null or missing.
  bool is_nil() const { return kind_ == Kind::kNil || kind_ == Kind::kMissing; }

  bool as_bool() const { return b_; }
  std::int64_t as_int() const { return i_; }
  double as_double() const { return d_; }
  std::string_view as_string() const { return str_; }
  const lib::Time& as_time() const { return time_; }

  // Texts (bytes), lists and maps; 0 for everything else.
  std::size_t Len() const;
  // A list's element; i < Len().
  Value At(std::size_t i) const;
  // A map's entry; missing when there is none.
  Value Get(std::string_view key) const;
  // The zero value of a map's elements: "" for a map of texts, null for a
  // map of any values.
  Value ElementZero() const;
  // A map's entries in key order (byte order).
  void Each(const std::function<void(std::string_view key, const Value& v)>& fn) const;
  // A record's member, also a member of a flattened record; missing when the
  // record has no such member.
  Value Member(std::string_view name) const;
  // The described record of a record value, or of the record an absent
  // reference would point to; nullptr otherwise.
  const lib::RecordInfo* record() const;
  // Whether a null stands for an absent point in time.
  bool is_time_ref() const;
  // Whether a point in time was read through a set reference (an optional
  // time of a described record) rather than held by value; functions that
  // format only plain times (formatDate) tell the two apart.
  bool is_set_time_ref() const { return kind_ == Kind::kTime && by_ref_; }

  // The truth of `if`, `with`, `and`, `or` and `not`: false, 0, null,
  // missing and empty texts, lists and maps are false.
  bool Truth() const;
  // The printed form: texts unchanged, integers in decimal, doubles in
  // shortest form, "<nil>", "[a b]", "map[k:v]", records as "{m1 m2}", times
  // as "2006-01-02 15:04:05.999999999 -0700 MST"; "<no value>" when missing.
  std::string Text() const;
  void AppendText(std::string& out) const;
  // The kind's name in messages: "string", "int", "float64", "bool",
  // "time.Time", "slice", "map", a record's name, "<nil>".
  std::string TypeName() const;

 private:
  explicit Value(Kind k) : kind_(k) {}
  static Value FromType(const void* obj, const lib::TypeInfo* type);

  Kind kind_ = Kind::kMissing;
  // Where a list, map or record lives.
  enum class Source : std::uint8_t { kOwn, kView, kJson };
  Source src_ = Source::kOwn;
  bool b_ = false;
  bool by_ref_ = false;  // kTime: read through a set reference
  std::int64_t i_ = 0;
  double d_ = 0;
  std::string_view str_;
  std::shared_ptr<const std::string> owned_str_;
  lib::Time time_;
  // kView: the container or record (obj may be null: an empty one); kNil: the
  // type an absent reference points to (obj null, type possibly null).
  const void* obj_ = nullptr;
  const lib::TypeInfo* type_ = nullptr;
  const json::Value* json_ = nullptr;
  std::shared_ptr<const List> list_;
  std::shared_ptr<const Map> map_;
};

}  // namespace kestova::templateengine
