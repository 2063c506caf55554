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
#include <vector>

#include "document/document.h"
#include "lib/error.h"
#include "lib/record.h"

namespace kestova::server {

class DocumentMember {
 public:
  static lib::Result<DocumentMember> Find(std::string_view dotted);

  const lib::TypeInfo* type() const { return path_.back()->type; }
  // The member inside `doc`.
  void* In(document::Document& doc) const;
  // The member as a string, or nullptr when it holds no string.
  std::string* StringIn(document::Document& doc) const;
  // Back to empty: "", 0, false, absent or without elements; a nested
  // record has each of its members cleared.
  void ClearIn(document::Document& doc) const;

 private:
  std::vector<const lib::FieldInfo*> path_;
};

}  // namespace kestova::server
