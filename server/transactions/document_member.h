// A member of a document found once by its dotted member names and then
// written in any document, by the record descriptions of modules/document:
//
//   static const auto surname = server::DocumentMember::Find("PersonalData.Surname");
//   if (std::string* s = surname->StringIn(doc)) *s = "NOVÁK";
//   server::DocumentMember::Find("PersonalData.Address")->ClearIn(doc);
//
// Find fails with "unknown document member: X" for a name the descriptions
// do not hold.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "document/document.h"
#include "lib/error.h"
#include "lib/record.h"

namespace kestova::server {

// lib::MemberPath typed to the document record.
class DocumentMember {
 public:
  static lib::Result<DocumentMember> Find(std::string_view dotted);

  const lib::TypeInfo* type() const { return path_.type(); }
  // The member inside `doc`.
  void* In(document::Document& doc) const { return path_.In(&doc); }
  // The member as a string, or nullptr when it holds no string.
  std::string* StringIn(document::Document& doc) const { return path_.StringIn(&doc); }
  // Back to empty: "", 0, false, absent or without elements; a nested
  // record has each of its members cleared.
  void ClearIn(document::Document& doc) const { path_.ClearIn(&doc); }

 private:
  explicit DocumentMember(lib::MemberPath path) : path_(std::move(path)) {}
  lib::MemberPath path_;
};

}  // namespace kestova::server
