/*
 * Builds, reads and prints the dynamic values of the template engine. Data enters through FromView
 * and FromJSON, which copy scalars but keep only pointers to texts, containers and records; an
 * element becomes a Value of its own when At, Get, Each or Member asks for it. The String, OwnList
 * and OwnMap factories instead take storage over and charge it to the running render's account, if
 * there is one. The readers pick the storage by the source tag the factory set, so a factory must
 * set the tag together with the matching pointer.
 */
#include "server/catalogues/templateengine/value.h"

#include <algorithm>
#include <utility>

#include "lib/base64.h"
#include "lib/text.h"
#include "server/catalogues/templateengine/render_account.h"

namespace kestova::templateengine {

Value Value::Bool(bool b) {
  Value v(Kind::kBool);
  v.b_ = b;
  return v;
}

Value Value::Int(std::int64_t i) {
  Value v(Kind::kInt);
  v.i_ = i;
  return v;
}

Value Value::Double(double d) {
  Value v(Kind::kDouble);
  v.d_ = d;
  return v;
}

namespace {

// Storage that a render built, held in its budget until freed.
template <class T>
std::shared_ptr<const T> Counted(T&& item, std::size_t bytes) {
  // The charge comes before the allocation. Without an account the storage is an ordinary shared
  // object; with one, the deleter holds the account itself, so a value that outlives the render
  // can still give its bytes back. Copies of a value share the storage and so count once.
  internal::RenderAccountPtr account = internal::ChargeValue(bytes);
  if (!account) return std::make_shared<const T>(std::move(item));
  return std::shared_ptr<const T>(new T(std::move(item)), [account = std::move(account), bytes](const T* p) {
    delete p;
    account->values.fetch_sub(bytes, std::memory_order_relaxed);
  });
}

// What an entry of a list or map costs beside its value's own storage.
constexpr std::size_t kNodeBytes = 4 * sizeof(void*);

}  // namespace

Value Value::String(std::string s) {
  Value v(Kind::kString);
  // Measured before the move below, which leaves s without its buffer.
  const std::size_t bytes = sizeof(std::string) + s.capacity();
  v.owned_str_ = Counted(std::move(s), bytes);
  // The view points into the shared heap string, not into this Value, so it stays valid when the
  // Value is copied or moved, even for short texts kept inside the string object.
  v.str_ = *v.owned_str_;
  return v;
}

Value Value::StringRef(std::string_view s) {
  Value v(Kind::kString);
  v.str_ = s;
  return v;
}

Value Value::Time(const lib::Time& t) {
  Value v(Kind::kTime);
  v.time_ = t;
  return v;
}

Value Value::OwnList(List items) {
  Value v(Kind::kList);
  // Counts capacity, not size, since unused slots occupy memory too. Storage that the items own
  // was charged when they were made.
  const std::size_t bytes = sizeof(List) + items.capacity() * sizeof(Value);
  v.list_ = Counted(std::move(items), bytes);
  return v;
}

Value Value::OwnMap(Map entries) {
  Value v(Kind::kMap);
  // Only nodes, keys and the Value objects are added up here; a text or list held by an entry
  // carries its own charge.
  std::size_t bytes = sizeof(Map);
  for (const auto& [key, value] : entries) bytes += kNodeBytes + sizeof(std::string) + key.capacity() + sizeof(Value);
  v.map_ = Counted(std::move(entries), bytes);
  return v;
}

Value Value::FromView(const lib::View& view) {
  if (view.type() == nullptr) return Value();
  return FromType(view.get(), view.type());
}

// `obj` null stands for an empty list or map (an absent one reads as empty).
Value Value::FromType(const void* obj, const lib::TypeInfo* type) {
  using lib::Kind;
  // Turns a typed pointer into a value. Scalars are copied out, while a text becomes a view of the
  // record's string, and lists, maps and records keep pointer and type for later reading.
  switch (type->kind) {
    case Kind::kOptional: {
      lib::View inner = obj == nullptr ? lib::View() : lib::View(obj, type).Deref();
      if (inner.valid()) {
        Value v = FromType(inner.get(), inner.type());
        // Lets FormatDate tell an optional time from one held by value, as both have kind kTime.
        if (v.kind_ == Value::Kind::kTime) v.by_ref_ = true;
        return v;
      }
      // An absent reference looks through nested optionals to the innermost type: a list, map or
      // bytes reads as empty, whatever else remains becomes a null that remembers the type, for
      // record(), is_time_ref() and TypeName().
      const lib::TypeInfo* elem = type->elem;
      while (elem->kind == Kind::kOptional) elem = elem->elem;
      if (elem->kind == Kind::kList || elem->kind == Kind::kMap || elem->kind == Kind::kBytes)
        return FromType(nullptr, elem);
      Value v(Value::Kind::kNil);
      v.type_ = elem;
      return v;
    }
    case Kind::kString:
      return obj == nullptr ? StringRef("") : StringRef(*type->as_string(obj));
    case Kind::kInt:
      return Int(obj == nullptr ? 0 : type->as_int(obj));
    case Kind::kDouble:
      return Double(obj == nullptr ? 0 : type->as_double(obj));
    case Kind::kBool:
      return Bool(obj != nullptr && type->as_bool(obj));
    case Kind::kTime:
      return Time(obj == nullptr ? lib::Time() : *type->as_time(obj));
    case Kind::kJson:
      return obj == nullptr ? Nil() : FromJSON(*type->as_json(obj));
    // Bytes and lists share one kind; Len and At look at type_ again to tell them apart.
    case Kind::kBytes:
    case Kind::kList: {
      Value v(Value::Kind::kList);
      v.src_ = Source::kView;
      v.obj_ = obj;
      v.type_ = type;
      return v;
    }
    case Kind::kMap: {
      Value v(Value::Kind::kMap);
      v.src_ = Source::kView;
      v.obj_ = obj;
      v.type_ = type;
      return v;
    }
    case Kind::kRecord: {
      // A record has no empty form, so an absent one is a typed null and kRecord values have a
      // non-null obj_, which Member and AppendText rely on.
      if (obj == nullptr) {
        Value v(Value::Kind::kNil);
        v.type_ = type;
        return v;
      }
      Value v(Value::Kind::kRecord);
      v.src_ = Source::kView;
      v.obj_ = obj;
      v.type_ = type;
      return v;
    }
  }
  return Value();
}

Value Value::FromJSON(const json::Value& j) {
  switch (j.type()) {
    case json::Value::Type::kNull:
      return Nil();
    case json::Value::Type::kBool:
      return Bool(j.as_bool());
    case json::Value::Type::kNumber: {
      const auto& n = j.as_number();
      return n.is_int ? Int(n.i) : Double(n.d);
    }
    case json::Value::Type::kString:
      return StringRef(j.as_string());
    case json::Value::Type::kArray: {
      Value v(Kind::kList);
      v.src_ = Source::kJson;
      // Keeps the address of the node, so the tree must neither move nor change while the value is
      // in use. Children are converted on demand.
      v.json_ = &j;
      return v;
    }
    case json::Value::Type::kObject: {
      Value v(Kind::kMap);
      v.src_ = Source::kJson;
      v.json_ = &j;
      return v;
    }
  }
  return Value();
}

std::size_t Value::Len() const {
  switch (kind_) {
    case Kind::kString:
      return str_.size();
    case Kind::kList:
      if (src_ == Source::kOwn) return list_->size();
      if (src_ == Source::kJson) return json_->as_array().size();
      if (obj_ == nullptr) return 0;
      if (type_->kind == lib::Kind::kBytes) return static_cast<const lib::Bytes*>(obj_)->size();
      return lib::View(obj_, type_).Size();
    case Kind::kMap: {
      if (src_ == Source::kOwn) return map_->size();
      if (src_ == Source::kView) return obj_ == nullptr ? 0 : lib::View(obj_, type_).Size();
      std::size_t n = 0;
      // Counts through Each so that repeated keys count once: {"a":1,"a":2} has length 1, although
      // the object holds two members.
      Each([&n](std::string_view, const Value&) { ++n; });
      return n;
    }
    default:
      return 0;
  }
}

// The index is not checked. An absent container has Len() 0 and so no valid index, which is why
// obj_ needs no null test here.
Value Value::At(std::size_t i) const {
  if (kind_ != Kind::kList) return Value();
  if (src_ == Source::kOwn) return (*list_)[i];
  if (src_ == Source::kJson) return FromJSON(json_->as_array()[i]);
  if (type_->kind == lib::Kind::kBytes) return Int((*static_cast<const lib::Bytes*>(obj_))[i]);
  return FromView(lib::View(obj_, type_).Index(i));
}

Value Value::Get(std::string_view key) const {
  if (kind_ != Kind::kMap) return Value();
  switch (src_) {
    case Source::kOwn: {
      auto it = map_->find(key);
      // Missing, not null: the two print differently, and a key that is present with a null value
      // gives null.
      return it == map_->end() ? Value() : it->second;
    }
    case Source::kView: {
      if (obj_ == nullptr) return Value();
      lib::View e = lib::View(obj_, type_).Key(key);
      return e.valid() ? FromView(e) : Value();
    }
    case Source::kJson: {
      const json::Value* e = json_->Find(key);
      return e == nullptr ? Value() : FromJSON(*e);
    }
  }
  return Value();
}

Value Value::ElementZero() const {
  // Asking for the type with a null object yields its zero: 0 for a map of integers, an empty list
  // for a map of lists. Own and JSON maps have no element type, hence null.
  if (kind_ == Kind::kMap && src_ == Source::kView) return FromType(nullptr, type_->elem);
  return Nil();
}

void Value::Each(const std::function<void(std::string_view, const Value&)>& fn) const {
  if (kind_ != Kind::kMap) return;
  switch (src_) {
    case Source::kOwn:
      for (const auto& [k, v] : *map_) fn(k, v);
      return;
    case Source::kView:
      if (obj_ == nullptr) return;
      type_->each(obj_, [&](std::string_view k, const void* e) { fn(k, FromType(e, type_->elem)); });
      return;
    case Source::kJson: {
      // Key order; of repeated keys the last one counts.
      const auto& members = json_->as_object();
      // Sorts indexes, because the borrowed members must stay as they are.
      std::vector<std::size_t> order(members.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      // Stability keeps repeated keys in written order, so the last of a run is the last one
      // written. Keys b, a, b sort to indexes 1, 0, 2: a is visited, index 0 is skipped because
      // another b follows, and index 2 supplies b.
      std::stable_sort(order.begin(), order.end(),
                       [&](std::size_t a, std::size_t b) { return members[a].first < members[b].first; });
      for (std::size_t n = 0; n < order.size(); ++n) {
        if (n + 1 < order.size() && members[order[n]].first == members[order[n + 1]].first) continue;
        fn(members[order[n]].first, FromJSON(members[order[n]].second));
      }
      return;
    }
  }
}

Value Value::Member(std::string_view name) const {
  if (kind_ != Kind::kRecord) return Value();
  lib::View m = lib::View(obj_, type_).Member(name);
  return m.valid() ? FromView(m) : Value();
}

const lib::RecordInfo* Value::record() const {
  // The kind is tested first because views of lists and maps also set type_, and the type's kind
  // because a null can stand for an absent time or text.
  if ((kind_ == Kind::kRecord || kind_ == Kind::kNil) && type_ != nullptr && type_->kind == lib::Kind::kRecord)
    return type_->record();
  return nullptr;
}

bool Value::is_time_ref() const {
  return kind_ == Kind::kNil && type_ != nullptr && type_->kind == lib::Kind::kTime;
}

bool Value::Truth() const {
  switch (kind_) {
    case Kind::kMissing:
    case Kind::kNil:
      return false;
    case Kind::kBool:
      return b_;
    case Kind::kInt:
      return i_ != 0;
    case Kind::kDouble:
      return d_ != 0;
    case Kind::kString:
    case Kind::kList:
    case Kind::kMap:
      // For a JSON map this sorts and walks the whole object.
      return Len() > 0;
    case Kind::kTime:
    case Kind::kRecord:
      // Even a zero time or a record with only empty members is true.
      return true;
  }
  return false;
}

std::string Value::Text() const {
  std::string out;
  AppendText(out);
  return out;
}

void Value::AppendText(std::string& out) const {
  switch (kind_) {
    case Kind::kMissing:
      out += "<no value>";
      return;
    case Kind::kNil:
      out += "<nil>";
      return;
    case Kind::kBool:
      out += b_ ? "true" : "false";
      return;
    case Kind::kInt:
      out += std::to_string(i_);
      return;
    case Kind::kDouble:
      lib::AppendDouble(out, d_);
      return;
    case Kind::kString:
      out += str_;
      return;
    case Kind::kTime:
      out += lib::FormatTimeDefault(time_);
      return;
    case Kind::kList: {
      out += '[';
      const std::size_t n = Len();
      for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) out += ' ';
        // Nested values append to the same string, so no temporary text is built per level. Texts
        // inside lists appear without quotes: the list of "a b" and "c" prints as [a b c].
        At(i).AppendText(out);
      }
      out += ']';
      return;
    }
    case Kind::kMap: {
      out += "map[";
      bool first = true;
      Each([&](std::string_view k, const Value& v) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        v.AppendText(out);
      });
      out += ']';
      return;
    }
    case Kind::kRecord: {
      out += '{';
      bool first = true;
      // Members follow the order of the record's description, values only, without names.
      for (const lib::FieldInfo& f : type_->record()->fields) {
        if (!first) out += ' ';
        first = false;
        FromType(f.cmember(obj_), f.type).AppendText(out);
      }
      out += '}';
      return;
    }
  }
}

std::string Value::TypeName() const {
  switch (kind_) {
    case Kind::kMissing:
    case Kind::kNil:
      // A null that remembers a record or time type is named as a pointer to it; an absent text or
      // number is plain "<nil>", as is a missing value.
      if (const lib::RecordInfo* info = record()) return "*" + std::string(info->name);
      if (is_time_ref()) return "*time.Time";
      return "<nil>";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kDouble:
      return "float64";
    case Kind::kString:
      return "string";
    case Kind::kTime:
      return "time.Time";
    case Kind::kList:
      return "slice";
    case Kind::kMap:
      return "map";
    case Kind::kRecord:
      return std::string(type_->record()->name);
  }
  return "";
}

}  // namespace kestova::templateengine
