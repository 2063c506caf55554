// Building record descriptions. Include only in the .cc file that defines a
// record's table:
//
//   const lib::RecordInfo& PersonalData::Describe() {
//     using Self = PersonalData;
//     static const lib::RecordInfo info = lib::RecordBuilder<Self>("PersonalData")
//         .KESTOVA_FIELD(Surname, "surname", kOmitEmpty, "Příjmení,Příjmení držitele.")
//         .KESTOVA_FIELD(Address, "address", kAlways, "Adresa,Adresa trvalého pobytu.")
//         .Build();
//     return info;
//   }
//
// Member types: std::string, bool, integers, double, lib::Time, lib::Duration
// (written as whole nanoseconds), lib::Bytes, json::Value, described records, and std::optional / std::shared_ptr /
// std::vector / std::map<std::string, ...> of those.
#pragma once

#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/base64.h"
#include "lib/format.h"
#include "lib/record.h"

namespace kestova::lib {

// Declared ahead because MakeTypeInfo asks for the element types of containers through TypeOf,
// while TypeOf itself calls MakeTypeInfo.
template <class T>
const TypeInfo* TypeOf();

namespace record_internal {

// Describe must return exactly const RecordInfo&. A struct that returns anything else is not taken
// as a record and ends at the static_assert in MakeTypeInfo.
template <class T>
concept Described = requires { { T::Describe() } -> std::same_as<const RecordInfo&>; };

// The four traits match whole types only. A map with another comparator or key type is not an
// IsMap, and Elem exists only where value is true.
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type { using Elem = T; };
template <class T> struct IsShared : std::false_type {};
template <class T> struct IsShared<std::shared_ptr<T>> : std::true_type { using Elem = T; };
template <class T> struct IsVector : std::false_type {};
template <class T> struct IsVector<std::vector<T>> : std::true_type { using Elem = T; };
template <class T> struct IsMap : std::false_type {};
template <class T> struct IsMap<std::map<std::string, T>> : std::true_type { using Elem = T; };

// Splits a pointer to member into its parts. For an inherited member, Class is the base that
// declares it, not the record being described.
template <class T> struct MemberPointer;
template <class C, class T> struct MemberPointer<T C::*> {
  using Class = C;
  using Type = T;
};

// InElement and InKey wrap an element's error with its place, so nested failures read from the
// outside in, as in "history: [1]: kind: expected string, got number".
Error Mismatch(std::string_view want, const json::Value& got);
Error InElement(std::size_t index, const Error& err);
Error InKey(std::string_view key, const Error& err);

// The casts are unchecked: p must point to an object of exactly type T. That holds for members
// because Field derives both the TypeInfo and the member address from the same pointer to member.
template <class T>
const T& As(const void* p) { return *static_cast<const T*>(p); }
template <class T>
T& As(void* p) { return *static_cast<T*>(p); }

// Chooses one branch at compile time. The lambdas capture nothing, which is what lets them become
// the plain function pointers of TypeInfo. Operations a kind does not have stay null, so callers
// must check the kind before calling them.
template <class T>
TypeInfo MakeTypeInfo() {
  TypeInfo t{};
  if constexpr (std::is_same_v<T, std::string>) {
    t.kind = Kind::kString;
    t.is_empty = [](const void* o) { return As<T>(o).empty(); };
    t.write = [](const void* o, json::Writer& w) { w.String(As<T>(o)); };
    // Moves the text out of v, so v must not be read again afterwards. Null leaves the member as
    // it was.
    t.read = [](void* o, json::Value& v) -> Status {
      if (v.is_string()) As<T>(o) = std::move(v.as_string());
      else if (!v.is_null()) return Mismatch("string", v);
      return {};
    };
    t.as_string = [](const void* o) { return &As<T>(o); };
  } else if constexpr (std::is_same_v<T, bool>) {
    // Has to come before the integral branch: bool counts as an integral type too and would
    // otherwise be written as 0 or 1.
    t.kind = Kind::kBool;
    t.is_empty = [](const void* o) { return !As<T>(o); };
    t.write = [](const void* o, json::Writer& w) { w.Bool(As<T>(o)); };
    t.read = [](void* o, json::Value& v) -> Status {
      if (v.is_bool()) As<T>(o) = v.as_bool();
      else if (!v.is_null()) return Mismatch("boolean", v);
      return {};
    };
    t.as_bool = [](const void* o) { return As<T>(o); };
  } else if constexpr (std::is_integral_v<T>) {
    t.kind = Kind::kInt;
    t.is_empty = [](const void* o) { return As<T>(o) == 0; };
    t.write = [](const void* o, json::Writer& w) { w.Int(static_cast<std::int64_t>(As<T>(o))); };
    t.read = [](void* o, json::Value& v) -> Status {
      if (v.is_number() && v.as_number().is_int) {
        std::int64_t i = v.as_number().i;
        // Checked before the cast, so a number that does not fit, such as 300 or -1 for a
        // std::uint8_t, is an error and the member keeps its old value instead of a wrapped one.
        if (!std::in_range<T>(i)) return Error("integer out of range");
        As<T>(o) = static_cast<T>(i);
      } else if (!v.is_null()) {
        return Mismatch("integer", v);
      }
      return {};
    };
    t.as_int = [](const void* o) { return static_cast<std::int64_t>(As<T>(o)); };
  } else if constexpr (std::is_floating_point_v<T>) {
    t.kind = Kind::kDouble;
    t.is_empty = [](const void* o) { return As<T>(o) == 0; };
    t.write = [](const void* o, json::Writer& w) { w.Double(As<T>(o)); };
    t.read = [](void* o, json::Value& v) -> Status {
      // Whole numbers are accepted as well as fractions, unlike the integer branch, which refuses
      // 1.5.
      if (v.is_number()) As<T>(o) = static_cast<T>(v.as_double());
      else if (!v.is_null()) return Mismatch("number", v);
      return {};
    };
    t.as_double = [](const void* o) { return static_cast<double>(As<T>(o)); };
  } else if constexpr (std::is_same_v<T, Duration>) {
    // A duration is its count of nanoseconds, an integer like any other.
    t.kind = Kind::kInt;
    t.is_empty = [](const void* o) { return As<T>(o).count() == 0; };
    t.write = [](const void* o, json::Writer& w) { w.Int(static_cast<std::int64_t>(As<T>(o).count())); };
    t.read = [](void* o, json::Value& v) -> Status {
      if (v.is_number() && v.as_number().is_int) As<T>(o) = T(v.as_number().i);
      else if (!v.is_null()) return Mismatch("integer", v);
      return {};
    };
    t.as_int = [](const void* o) { return static_cast<std::int64_t>(As<T>(o).count()); };
  } else if constexpr (std::is_same_v<T, Time>) {
    t.kind = Kind::kTime;
    // No time counts as empty, so kOmitEmpty has no effect on a plain Time. A time that may be
    // left out has to be a std::optional<Time>, whose emptiness is its absence.
    t.is_empty = [](const void*) { return false; };
    t.write = [](const void* o, json::Writer& w) { w.Time(As<T>(o)); };
    t.read = [](void* o, json::Value& v) -> Status {
      if (v.is_null()) return {};
      if (!v.is_string()) return Mismatch("time", v);
      auto parsed = ParseRFC3339(v.as_string());
      if (!parsed.ok()) return parsed.error();
      // Reached only after a successful parse, so a malformed time leaves the member unchanged.
      As<T>(o) = *parsed;
      return {};
    };
    t.as_time = [](const void* o) { return &As<T>(o); };
  } else if constexpr (std::is_same_v<T, Bytes>) {
    t.kind = Kind::kBytes;
    t.is_empty = [](const void* o) { return As<T>(o).empty(); };
    t.write = [](const void* o, json::Writer& w) {
      const Bytes& b = As<T>(o);
      w.String(Base64Encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())));
    };
    t.read = [](void* o, json::Value& v) -> Status {
      // Null empties the bytes, as it does a list, whereas a string member ignores it.
      if (v.is_null()) {
        As<T>(o).clear();
        return {};
      }
      if (!v.is_string()) return Mismatch("base64 string", v);
      auto decoded = Base64Decode(v.as_string());
      if (!decoded.ok()) return decoded.error();
      As<T>(o).assign(decoded->begin(), decoded->end());
      return {};
    };
  } else if constexpr (std::is_same_v<T, json::Value>) {
    t.kind = Kind::kJson;
    t.is_empty = [](const void* o) { return As<T>(o).is_null(); };
    t.write = [](const void* o, json::Writer& w) { w.Write(As<T>(o)); };
    t.read = [](void* o, json::Value& v) -> Status {
      // Takes whatever value comes, null included, so this read never fails and null does replace
      // the old content.
      As<T>(o) = std::move(v);
      return {};
    };
    t.as_json = [](const void* o) { return &As<T>(o); };
  } else if constexpr (IsOptional<T>::value || IsShared<T>::value) {
    using E = typename std::conditional_t<IsOptional<T>::value, IsOptional<T>, IsShared<T>>::Elem;
    t.kind = Kind::kOptional;
    t.elem = TypeOf<E>();
    t.is_empty = [](const void* o) { return !static_cast<bool>(As<T>(o)); };
    t.write = [](const void* o, json::Writer& w) {
      const T& opt = As<T>(o);
      if (!opt) w.Null();
      else TypeOf<E>()->write(&*opt, w);
    };
    t.read = [](void* o, json::Value& v) -> Status {
      T& opt = As<T>(o);
      if (v.is_null()) {
        opt.reset();
        return {};
      }
      if constexpr (IsOptional<T>::value) {
        // A value already present is kept and read into, so members missing from the JSON object
        // keep their content. With a shared_ptr the pointed-to object changes in place, which its
        // other holders see.
        if (!opt) opt.emplace();
      } else {
        if (!opt) opt = std::make_shared<E>();
      }
      return TypeOf<E>()->read(&*opt, v);
    };
    t.deref = [](const void* o) -> const void* {
      const T& opt = As<T>(o);
      // The null result is how an absent value is told from a present but empty one.
      return opt ? static_cast<const void*>(&*opt) : nullptr;
    };
  } else if constexpr (IsVector<T>::value) {
    using E = typename IsVector<T>::Elem;
    t.kind = Kind::kList;
    t.elem = TypeOf<E>();
    t.is_empty = [](const void* o) { return As<T>(o).empty(); };
    t.write = [](const void* o, json::Writer& w) {
      const TypeInfo* et = TypeOf<E>();
      w.BeginArray();
      for (const E& e : As<T>(o)) et->write(&e, w);
      w.EndArray();
    };
    t.read = [](void* o, json::Value& v) -> Status {
      T& list = As<T>(o);
      if (v.is_null()) {
        list.clear();
        return {};
      }
      if (!v.is_array()) return Mismatch("array", v);
      auto& arr = v.as_array();
      // Clearing before resizing gives fresh elements. With resize alone, old elements would
      // survive and keep the members that the new JSON leaves out.
      list.clear();
      list.resize(arr.size());
      const TypeInfo* et = TypeOf<E>();
      Status first;
      for (std::size_t i = 0; i < arr.size(); ++i) {
        Status st = et->read(&list[i], arr[i]);
        // Only the first error is kept, with its index, but the loop goes on: in [1,"x",3] read as
        // integers, elements 0 and 2 are set, element 1 stays 0 and the error names [1].
        if (!st.ok() && first.ok()) first = InElement(i, st.error());
      }
      return first;
    };
    t.size = [](const void* o) { return As<T>(o).size(); };
    // There is no bounds check: i must be below size(). The pointer lasts until the vector
    // reallocates or drops the element.
    t.at = [](const void* o, std::size_t i) -> const void* { return &As<T>(o)[i]; };
  } else if constexpr (IsMap<T>::value) {
    using E = typename IsMap<T>::Elem;
    t.kind = Kind::kMap;
    t.elem = TypeOf<E>();
    t.is_empty = [](const void* o) { return As<T>(o).empty(); };
    t.write = [](const void* o, json::Writer& w) {
      const TypeInfo* et = TypeOf<E>();
      w.BeginObject();
      for (const auto& [k, e] : As<T>(o)) {
        w.Key(k);
        et->write(&e, w);
      }
      w.EndObject();
    };
    t.read = [](void* o, json::Value& v) -> Status {
      // Unlike a list, a map is not cleared first: entries whose keys are missing from the JSON
      // object stay, so {"b":"2"} read into {a:1} gives both.
      T& map = As<T>(o);
      if (v.is_null()) {
        map.clear();
        return {};
      }
      if (!v.is_object()) return Mismatch("object", v);
      const TypeInfo* et = TypeOf<E>();
      Status first;
      for (auto& [k, e] : v.as_object()) {
        // Each value is read into a fresh element and stored only on success, so a bad value
        // leaves an existing entry under that key untouched.
        E fresh{};
        Status st = et->read(&fresh, e);
        if (!st.ok()) {
          if (first.ok()) first = InKey(k, st.error());
          continue;
        }
        map.insert_or_assign(k, std::move(fresh));
      }
      return first;
    };
    t.size = [](const void* o) { return As<T>(o).size(); };
    t.find = [](const void* o, std::string_view key) -> const void* {
      const T& map = As<T>(o);
      // The map's default comparator cannot look up a string_view, hence the temporary string.
      auto it = map.find(std::string(key));
      return it == map.end() ? nullptr : static_cast<const void*>(&it->second);
    };
    t.each = [](const void* o, const std::function<void(std::string_view, const void*)>& fn) {
      for (const auto& [k, e] : As<T>(o)) fn(k, &e);
    };
  } else {
    // The condition depends on T so that it is evaluated only when this branch is chosen. A plain
    // false could fail the build for supported types too.
    static_assert(sizeof(T) == 0, "member type cannot be described");
  }
  return t;
}

}  // namespace record_internal

// There is one static TypeInfo for each type, so the pointers stay valid and can be kept in
// FieldInfo and elem.
template <class T>
const TypeInfo* TypeOf() {
  if constexpr (record_internal::Described<T>) {
    // This stores functions that call Describe but does not call it. A record holding a vector of
    // itself can therefore be described without re-entering the initialisation of its own static
    // table.
    return RecordTypeOf<T>();
  } else {
    static const TypeInfo info = record_internal::MakeTypeInfo<T>();
    return &info;
  }
}

// Collects the fields in call order. The names, keys and tags are held as views, not copies, so
// they must outlive the table, as string literals do.
template <class R>
class RecordBuilder {
 public:
  explicit RecordBuilder(std::string_view name) { info_.name = name; }

  // M is a template argument rather than a parameter so that the member lambda can use it without
  // a capture.
  template <auto M>
  RecordBuilder& Field(std::string_view name, std::string_view key, Written written,
                       std::string_view tag = {}, bool transaction_tag = false) {
    using Traits = record_internal::MemberPointer<decltype(M)>;
    // Also admits members inherited from a base, whose pointers name the base as their class.
    static_assert(std::is_base_of_v<typename Traits::Class, R>, "member of another record");
    FieldInfo f{};
    f.name = name;
    f.key = key;
    f.written = written;
    f.tag = tag;
    f.transaction_tag = transaction_tag;
    f.type = TypeOf<typename Traits::Type>();
    f.member = [](void* rec) -> void* { return &(static_cast<R*>(rec)->*M); };
    info_.fields.push_back(f);
    return *this;
  }

  RecordInfo Build() {
    // Must follow the last Field call, since it indexes the fields present now. Its entries hold
    // FieldInfo pointers, and moving the vector hands over its buffer, so pointers into it stay
    // good where a copy would leave them behind. The builder is spent afterwards.
    info_.IndexKeys();
    return std::move(info_);
  }

 private:
  RecordInfo info_;
};

}  // namespace kestova::lib

// One member of the record `Self` (an alias in the defining scope):
// member name, JSON key, Written rule and, optionally, the template tag.
#define KESTOVA_FIELD(member, key, written, ...)                                   \
  template Field<&Self::member>(#member, key, ::kestova::lib::Written::written     \
                                __VA_OPT__(, ) __VA_ARGS__)
// A member that carries a transaction tag instead of a template tag.
#define KESTOVA_TRANSACTION_FIELD(member, key, written, tag) \
  template Field<&Self::member>(#member, key, ::kestova::lib::Written::written, tag, true)
