/*
 * Resolves a dotted member name against the document's record description once, giving a path that
 * can be applied to any document.
 */
#include "server/transactions/document_member.h"

#include "lib/format.h"

namespace kestova::server {

lib::Result<DocumentMember> DocumentMember::Find(std::string_view dotted) {
  auto path = lib::MemberPath::Find(document::Document::Describe(), dotted);
  if (!path.ok()) return lib::Errorf("unknown document member: %s", dotted);
  return DocumentMember(std::move(*path));
}

}  // namespace kestova::server
