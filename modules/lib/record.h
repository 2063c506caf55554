// Records described once: each record type lists its members (member name,
// JSON key, when the member is written, template tag) in one table, and JSON
// writing, JSON reading and access by member name all derive from it.
//
// A record type declares
//
//   struct PersonalData {
//     std::string Surname;
//     ...
//     static const lib::RecordInfo& Describe();
//   };
//
// and defines the table in its .cc file with lib/record_builder.h. Then:
//
//   lib::Result<std::string> text = lib::ToJSON(rec, /*indent=*/true);
//   lib::Status st = lib::FromJSON(text, rec);
//   auto surname = lib::View::Of(txn).Path("Document.PersonalData.Surname");
//
// Written rules: kAlways (empty values too; an absent optional list as null,
// an empty one as []), kOmitEmpty (left out when "", 0, false, absent or
// without elements; nested records and times are never empty), kNever (not
// part of the JSON form) and kFlatten (a nested record whose members are
// written into, and read from, the enclosing object ahead of its own).
// Reading matches keys without regard to ASCII letter case (an exact match
// wins), ignores unknown keys and leaves missing members as they are; null
// clears optional values and lists and leaves other members unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base64.h"
#include "lib/error.h"
#include "lib/json.h"
#include "lib/time.h"

namespace kestova::lib {

enum class Written : std::uint8_t { kAlways, kOmitEmpty, kNever, kFlatten };

// The kind of a member's C++ type.
enum class Kind : std::uint8_t {
  kString,
  kInt,
  kDouble,
  kBool,
  kTime,
  kBytes,
  kJson,      // a free-form JSON value
  kRecord,    // a described record held by value
  kOptional,  // std::optional<T> or std::shared_ptr<T>: T or absent
  kList,      // std::vector<T>
  kMap,       // std::map<std::string, T>, keys in byte order
};

struct RecordInfo;

// Type-erased operations on one C++ type. `obj` points to a value of it.
struct TypeInfo {
  Kind kind;
  const TypeInfo* elem = nullptr;        // kOptional, kList, kMap
  const RecordInfo* (*record)() = nullptr;  // kRecord
  bool (*is_empty)(const void* obj) = nullptr;
  void (*write)(const void* obj, json::Writer& w) = nullptr;
  Status (*read)(void* obj, json::Value& v) = nullptr;  // may move out of v
  // Containers.
  std::size_t (*size)(const void* obj) = nullptr;                    // kList, kMap
  const void* (*at)(const void* obj, std::size_t i) = nullptr;       // kList
  const void* (*deref)(const void* obj) = nullptr;                   // kOptional; null when absent
  const void* (*find)(const void* obj, std::string_view key) = nullptr;  // kMap
  void (*each)(const void* obj,
               const std::function<void(std::string_view, const void*)>& fn) = nullptr;  // kMap
  // Scalars: the value itself.
  const std::string* (*as_string)(const void* obj) = nullptr;
  std::int64_t (*as_int)(const void* obj) = nullptr;
  double (*as_double)(const void* obj) = nullptr;
  bool (*as_bool)(const void* obj) = nullptr;
  const Time* (*as_time)(const void* obj) = nullptr;
  const json::Value* (*as_json)(const void* obj) = nullptr;
};

struct FieldInfo {
  std::string_view name;  // member name, as templates address it
  std::string_view key;   // JSON key
  Written written;
  std::string_view tag;   // "label,help", "" when the member is not offered
  bool transaction_tag = false;  // the tag is a transaction tag
  const TypeInfo* type;
  void* (*member)(void* record);  // the member inside a record
  const void* cmember(const void* record) const { return member(const_cast<void*>(record)); }
};

struct RecordInfo {
  std::string_view name;
  std::vector<FieldInfo> fields;

  // A member by its name, or nullptr.
  const FieldInfo* Member(std::string_view name) const;

  // Reading: one entry per JSON key, flattened members included.
  struct KeyEntry {
    std::string_view key;
    std::vector<const FieldInfo*> path;  // flattened members, then the field
  };
  std::vector<KeyEntry> keys;
  void IndexKeys();
};

// Writes a record as a JSON object.
void WriteRecord(const void* rec, const RecordInfo& info, json::Writer& w);
// Reads a JSON object into a record; the first type mismatch is returned,
// every other member is still read.
Status ReadRecord(void* rec, const RecordInfo& info, json::Value& v);

template <class R>
Result<std::string> ToJSON(const R& rec, bool indent = false) {
  std::string out;
  json::Writer w(out, indent);
  WriteRecord(&rec, R::Describe(), w);
  if (!w.status().ok()) return w.status().error();
  return out;
}

template <class R>
void WriteJSON(const R& rec, json::Writer& w) {
  WriteRecord(&rec, R::Describe(), w);
}

template <class R>
Status FromJSON(std::string_view text, R& rec) {
  auto v = json::Parse(text);
  if (!v.ok()) return v.error();
  return ReadRecord(&rec, R::Describe(), *v);
}

template <class R>
Status FromValue(json::Value& v, R& rec) {
  return ReadRecord(&rec, R::Describe(), v);
}

// A read-only view of one value inside a record, found by member names.
class View {
 public:
  View() = default;
  View(const void* obj, const TypeInfo* type) : obj_(obj), type_(type) {}
  template <class R>
  static View Of(const R& rec);

  bool valid() const { return obj_ != nullptr; }
  const TypeInfo* type() const { return type_; }
  const void* get() const { return obj_; }
  Kind kind() const { return type_->kind; }

  // An optional's value (an invalid view when absent); other views as they are.
  View Deref() const;
  // A record's member (through optionals); an invalid view when there is none.
  View Member(std::string_view name) const;
  // Dotted member names from this view: "Document.PersonalData.Surname".
  View Path(std::string_view dotted) const;
  // A map's entry or a list's element.
  View Key(std::string_view key) const;
  View Index(std::size_t i) const;
  std::size_t Size() const;

 private:
  const void* obj_ = nullptr;
  const TypeInfo* type_ = nullptr;
};

// A member inside records of one described type, found once by dotted
// member names and then reached, written or cleared in any record of that
// type (a View reads; a MemberPath also writes):
//
//   static const auto surname = *lib::MemberPath::Find(Document::Describe(), "PersonalData.Surname");
//   if (std::string* s = surname.StringIn(&doc)) *s = "NOVÁK";
//
// Each name but the last names a record member; Find fails with
// "no member X in <record>" otherwise.
class MemberPath {
 public:
  static Result<MemberPath> Find(const RecordInfo& info, std::string_view dotted);

  const TypeInfo* type() const { return path_.back()->type; }
  // The member inside `rec`, a record of the type it was found in.
  void* In(void* rec) const;
  // The member as a string, or nullptr when it holds no string.
  std::string* StringIn(void* rec) const;
  // Back to empty: "", 0, false, absent or without elements; a nested
  // record has each of its members cleared.
  void ClearIn(void* rec) const;

 private:
  std::vector<const FieldInfo*> path_;
};

// The TypeInfo of a described record type R.
template <class R>
const TypeInfo* RecordTypeOf() {
  static const TypeInfo info = [] {
    TypeInfo t{};
    t.kind = Kind::kRecord;
    t.record = []() -> const RecordInfo* { return &R::Describe(); };
    t.is_empty = [](const void*) { return false; };
    t.write = [](const void* o, json::Writer& w) { WriteRecord(o, R::Describe(), w); };
    t.read = [](void* o, json::Value& v) { return ReadRecord(o, R::Describe(), v); };
    return t;
  }();
  return &info;
}

template <class R>
View View::Of(const R& rec) {
  return View(&rec, RecordTypeOf<R>());
}

}  // namespace kestova::lib
