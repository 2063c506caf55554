/*
 * Reads, writes and navigates records through tables of field descriptions instead of code per
 * record type. IndexKeys flattens a record's description into a key list, which ReadRecord uses to
 * route JSON members to fields; WriteRecord walks the fields themselves. View offers read-only
 * look-up by name, key or index and turns invalid when a step fails, while MemberPath resolves a
 * dotted name once and then applies it to any record of that type.
 */
#include "lib/record.h"

#include "lib/format.h"
#include "lib/record_builder.h"
#include "lib/text.h"

namespace kestova::lib {

namespace record_internal {

Error Mismatch(std::string_view want, const json::Value& got) {
  return Errorf("expected %s, got %s", want, got.type_name());
}

// Place names are put in front as an error travels outwards, so the outermost key or index comes
// first.
Error InElement(std::size_t index, const Error& err) {
  return Errorf("[%d]: %w", index, err);
}

Error InKey(std::string_view key, const Error& err) { return Errorf("%s: %w", key, err); }

}  // namespace record_internal

const FieldInfo* RecordInfo::Member(std::string_view member_name) const {
  for (const FieldInfo& f : fields)
    if (f.name == member_name) return &f;
  return nullptr;
}

namespace {

// prefix is the chain of flattened fields leading to info. ReadRecord takes the first match in
// out, so the order of entries decides which field wins. A kNever field gets no entry and
// therefore cannot be read either.
void CollectKeys(const RecordInfo& info, std::vector<const FieldInfo*>& prefix,
                 std::vector<RecordInfo::KeyEntry>& out) {
  // Own members first, so that they win over flattened ones of the same key.
  for (const FieldInfo& f : info.fields) {
    if (f.written == Written::kNever || f.written == Written::kFlatten) continue;
    RecordInfo::KeyEntry e;
    e.key = f.key;
    e.path = prefix;
    e.path.push_back(&f);
    out.push_back(std::move(e));
  }
  for (const FieldInfo& f : info.fields) {
    if (f.written != Written::kFlatten) continue;
    prefix.push_back(&f);
    CollectKeys(*f.type->record(), prefix, out);
    // Restores the chain for the next flattened sibling.
    prefix.pop_back();
  }
}

void WriteMembers(const void* rec, const RecordInfo& info, json::Writer& w) {
  for (const FieldInfo& f : info.fields) {
    const void* m = f.cmember(rec);
    switch (f.written) {
      case Written::kNever:
        continue;
      case Written::kFlatten:
        // No BeginObject here: the inner members land in the enclosing object, at the place of the
        // flattened field.
        WriteMembers(m, *f.type->record(), w);
        continue;
      case Written::kOmitEmpty:
        if (f.type->is_empty(m)) continue;
        break;
      case Written::kAlways:
        break;
    }
    w.Key(f.key);
    f.type->write(m, w);
  }
}

}  // namespace

// Has to run before ReadRecord, which would treat each member as unknown if keys were empty. The
// entries point into fields, so changing fields calls for another run.
void RecordInfo::IndexKeys() {
  keys.clear();
  std::vector<const FieldInfo*> prefix;
  CollectKeys(*this, prefix, keys);
}

void WriteRecord(const void* rec, const RecordInfo& info, json::Writer& w) {
  w.BeginObject();
  WriteMembers(rec, info, w);
  w.EndObject();
}

Status ReadRecord(void* rec, const RecordInfo& info, json::Value& v) {
  if (v.is_null()) return {};
  if (!v.is_object()) return record_internal::Mismatch("object", v);
  // Only the first error is kept, and reading goes on after it, so a failed read can leave the
  // record partly filled.
  Status first;
  for (auto& [key, value] : v.as_object()) {
    const RecordInfo::KeyEntry* hit = nullptr;
    // The exact pass covers the whole list before case is ignored: with keys "Id" and "id", the
    // input "id" reaches the second one.
    for (const auto& e : info.keys) {
      if (e.key == key) {
        hit = &e;
        break;
      }
    }
    if (hit == nullptr) {
      for (const auto& e : info.keys) {
        if (EqualFoldAscii(e.key, key)) {
          hit = &e;
          break;
        }
      }
    }
    if (hit == nullptr) continue;  // unknown keys are ignored
    void* target = rec;
    // Steps through the flattened records down to the field's own storage.
    for (const FieldInfo* f : hit->path) target = f->member(target);
    Status st = hit->path.back()->type->read(target, value);
    if (!st.ok() && first.ok()) first = record_internal::InKey(hit->key, st.error());
  }
  return first;
}

// Unwraps nested optionals too; an empty one at any level gives an invalid view.
View View::Deref() const {
  View v = *this;
  while (v.valid() && v.type_->kind == Kind::kOptional) {
    const void* inner = v.type_->deref(v.obj_);
    if (inner == nullptr) return View();
    v = View(inner, v.type_->elem);
  }
  return v;
}

View View::Member(std::string_view name) const {
  View v = Deref();
  if (!v.valid() || v.type_->kind != Kind::kRecord) return View();
  const RecordInfo* info = v.type_->record();
  // Compares member names, not JSON keys, so kNever fields can be found as well.
  if (const FieldInfo* f = info->Member(name)) return View(f->cmember(v.obj_), f->type);
  // Members of flattened records are members of the enclosing one too.
  for (const FieldInfo& f : info->fields) {
    if (f.written != Written::kFlatten) continue;
    View inner = View(f.cmember(v.obj_), f.type).Member(name);
    if (inner.valid()) return inner;
  }
  return View();
}

View View::Path(std::string_view dotted) const {
  View v = *this;
  while (!dotted.empty() && v.valid()) {
    std::size_t dot = dotted.find('.');
    std::string_view part = dotted.substr(0, dot);
    dotted = dot == std::string_view::npos ? std::string_view() : dotted.substr(dot + 1);
    // Empty parts are skipped: "a..b" means the same as "a.b", and an empty path returns the view
    // itself.
    if (part.empty()) continue;
    v = v.Member(part);
  }
  return v;
}

View View::Key(std::string_view key) const {
  View v = Deref();
  if (!v.valid() || v.type_->kind != Kind::kMap) return View();
  const void* e = v.type_->find(v.obj_, key);
  return e == nullptr ? View() : View(e, v.type_->elem);
}

View View::Index(std::size_t i) const {
  View v = Deref();
  if (!v.valid() || v.type_->kind != Kind::kList || i >= v.type_->size(v.obj_)) return View();
  return View(v.type_->at(v.obj_, i), v.type_->elem);
}

std::size_t View::Size() const {
  View v = Deref();
  // A type without a size function counts as having no elements.
  if (!v.valid() || v.type_->size == nullptr) return 0;
  return v.type_->size(v.obj_);
}

namespace {

void ClearValue(void* obj, const TypeInfo* type) {
  switch (type->kind) {
    case Kind::kString:
      static_cast<std::string*>(obj)->clear();
      return;
    case Kind::kRecord:
      // ReadRecord leaves a record unchanged on null, so a record is cleared field by field.
      for (const FieldInfo& f : type->record()->fields) ClearValue(f.member(obj), f.type);
      return;
    case Kind::kInt: {
      // The type's own reader stores the zero, so the C++ type behind obj need not be known here.
      json::Value zero(std::int64_t{0});
      (void)type->read(obj, zero);
      return;
    }
    case Kind::kDouble: {
      json::Value zero(0.0);
      (void)type->read(obj, zero);
      return;
    }
    case Kind::kBool: {
      json::Value no(false);
      (void)type->read(obj, no);
      return;
    }
    default: {
      // Optional values, lists and maps: null clears them.
      json::Value null;
      (void)type->read(obj, null);
      return;
    }
  }
}

}  // namespace

Result<MemberPath> MemberPath::Find(const RecordInfo& info, std::string_view dotted) {
  MemberPath m;
  const RecordInfo* record = &info;
  std::string_view rest = dotted;
  // For "a.b" the first round finds a and moves into its record, the second finds b and returns.
  // Unlike View, this neither unwraps optionals nor searches flattened records, and an empty part
  // is looked up as a name instead of being skipped.
  while (true) {
    const std::size_t dot = rest.find('.');
    const FieldInfo* f = record == nullptr ? nullptr : record->Member(rest.substr(0, dot));
    if (f == nullptr) return Errorf("no member %s in %s", dotted, info.name);
    m.path_.push_back(f);
    if (dot == std::string_view::npos) return m;
    // A null record makes the next round fail, because a path cannot continue below a member that
    // is no record.
    record = f->type->kind == Kind::kRecord ? f->type->record() : nullptr;
    rest = rest.substr(dot + 1);
  }
}

// rec must be of the record type that Find was given, since the untyped steps cannot check it.
void* MemberPath::In(void* rec) const {
  void* obj = rec;
  for (const FieldInfo* f : path_) obj = f->member(obj);
  return obj;
}

std::string* MemberPath::StringIn(void* rec) const {
  if (type()->kind != Kind::kString) return nullptr;
  return static_cast<std::string*>(In(rec));
}

void MemberPath::ClearIn(void* rec) const { ClearValue(In(rec), type()); }

}  // namespace kestova::lib
