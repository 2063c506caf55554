#include "server/transactions/document_member.h"

#include "lib/format.h"
#include "lib/json.h"

namespace kestova::server {
namespace {

void Clear(void* obj, const lib::TypeInfo* type) {
  switch (type->kind) {
    case lib::Kind::kString:
      static_cast<std::string*>(obj)->clear();
      return;
    case lib::Kind::kRecord:
      for (const lib::FieldInfo& f : type->record()->fields) Clear(f.member(obj), f.type);
      return;
    case lib::Kind::kInt: {
      json::Value zero(std::int64_t{0});
      (void)type->read(obj, zero);
      return;
    }
    case lib::Kind::kDouble: {
      json::Value zero(0.0);
      (void)type->read(obj, zero);
      return;
    }
    case lib::Kind::kBool: {
      json::Value no(false);
      (void)type->read(obj, no);
      return;
    }
    default: {
      // Optional values and lists: null clears them.
      json::Value null;
      (void)type->read(obj, null);
      return;
    }
  }
}

}  // namespace

lib::Result<DocumentMember> DocumentMember::Find(std::string_view dotted) {
  DocumentMember m;
  const lib::RecordInfo* info = &document::Document::Describe();
  std::string_view rest = dotted;
  while (true) {
    const std::size_t dot = rest.find('.');
    const lib::FieldInfo* f = info == nullptr ? nullptr : info->Member(rest.substr(0, dot));
    if (f == nullptr) return lib::Errorf("unknown document member: %s", dotted);
    m.path_.push_back(f);
    if (dot == std::string_view::npos) return m;
    info = f->type->kind == lib::Kind::kRecord ? f->type->record() : nullptr;
    rest = rest.substr(dot + 1);
  }
}

void* DocumentMember::In(document::Document& doc) const {
  void* obj = &doc;
  for (const lib::FieldInfo* f : path_) obj = f->member(obj);
  return obj;
}

std::string* DocumentMember::StringIn(document::Document& doc) const {
  if (type()->kind != lib::Kind::kString) return nullptr;
  return static_cast<std::string*>(In(doc));
}

void DocumentMember::ClearIn(document::Document& doc) const { Clear(In(doc), type()); }

}  // namespace kestova::server
