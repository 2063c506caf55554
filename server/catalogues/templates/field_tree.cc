/*
 * Derives the template editor's field tree from the record descriptions. buildTemplateFieldTree
 * picks the transaction members that carry the transaction tag, NodeOf turns each into a node, and
 * RecordTree and NodeOf call each other to descend into nested records. The dotted path is passed
 * down as the prefix. The recursion has no depth limit, so tagged members must not lead back to
 * their own record type.
 */
#include "server/catalogues/templates/field_tree.h"

#include <string_view>

#include "document/document.h"
#include "lib/record_builder.h"

namespace kestova::server {
namespace {

// The kind name of a member's type as the editor shows it.
std::string KindName(const lib::TypeInfo& t) {
  // An optional is "ptr" whatever it refers to, and times share "struct" with records; only Opened
  // decides whether a node gets children.
  switch (t.kind) {
    case lib::Kind::kString: return "string";
    case lib::Kind::kInt: return "int";
    case lib::Kind::kDouble: return "float64";
    case lib::Kind::kBool: return "bool";
    case lib::Kind::kTime:
    case lib::Kind::kRecord: return "struct";
    case lib::Kind::kOptional: return "ptr";
    case lib::Kind::kList:
    case lib::Kind::kBytes: return "slice";
    case lib::Kind::kMap: return "map";
    case lib::Kind::kJson: return "interface";
  }
  return "";
}

// The record a member opens into: a record held by value or by reference,
// never a point in time or a list.
const lib::RecordInfo* Opened(const lib::TypeInfo& t) {
  if (t.kind == lib::Kind::kRecord) return t.record();
  // Looks through one reference only; an optional of an optional stays a leaf.
  if (t.kind == lib::Kind::kOptional && t.elem != nullptr && t.elem->kind == lib::Kind::kRecord) {
    return t.elem->record();
  }
  return nullptr;
}

// A node for a member whose tag is "label,help"; false for a member without
// a usable tag.
bool NodeOf(const lib::FieldInfo& f, std::string_view tag, const std::string& prefix, TemplateField& node);

std::vector<TemplateField> RecordTree(const lib::RecordInfo& info, const std::string& prefix) {
  std::vector<TemplateField> nodes;
  for (const lib::FieldInfo& f : info.fields) {
    // Members with the transaction tag are roots of the tree and are taken by
    // buildTemplateFieldTree instead.
    if (f.transaction_tag) continue;
    TemplateField node;
    if (NodeOf(f, f.tag, prefix, node)) nodes.push_back(std::move(node));
  }
  return nodes;
}

bool NodeOf(const lib::FieldInfo& f, std::string_view tag, const std::string& prefix, TemplateField& node) {
  // Both refusals come before the first write, so the node is untouched when false is returned.
  if (tag.empty() || tag == "-") return false;
  // Only the first comma separates, so the help text may contain more: "Name,First, then last"
  // gives the label "Name" and the help "First, then last".
  const std::size_t comma = tag.find(',');
  if (comma == std::string_view::npos) return false;
  // With prefix "Document" a member FamilyName gets the key "Document.FamilyName"; that key is in
  // turn the prefix of its children.
  node.Key = prefix.empty() ? std::string(f.name) : prefix + "." + std::string(f.name);
  node.Name = node.Key;
  node.Label = std::string(tag.substr(0, comma));
  node.HelpText = std::string(tag.substr(comma + 1));
  node.Type = KindName(*f.type);
  if (const lib::RecordInfo* rec = Opened(*f.type)) node.Children = RecordTree(*rec, node.Key);
  return true;
}

}  // namespace

const lib::RecordInfo& TemplateField::Describe() {
  using Self = TemplateField;
  // Built on the first call and shared afterwards; initialising a local static is thread-safe in
  // C++.
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("TemplateField")
                                          .KESTOVA_FIELD(Key, "key", kAlways)
                                          .KESTOVA_FIELD(Label, "label", kAlways)
                                          .KESTOVA_FIELD(Name, "name", kAlways)
                                          .KESTOVA_FIELD(HelpText, "helpText", kAlways)
                                          .KESTOVA_FIELD(Type, "type", kAlways)
                                          .KESTOVA_FIELD(Children, "children", kAlways)
                                          .Build();
  return info;
}

std::vector<TemplateField> buildTemplateFieldTree() {
  std::vector<TemplateField> tree;
  for (const lib::FieldInfo& f : document::Transaction::Describe().fields) {
    if (!f.transaction_tag) continue;
    TemplateField node;
    if (!NodeOf(f, f.tag, "", node)) continue;
    // Replaces the kind from NodeOf, so a root held by reference shows as "struct" too, not as
    // "ptr".
    node.Type = "struct";
    tree.push_back(std::move(node));
  }
  TemplateField qr;
  qr.Key = "QRReport";
  qr.Label = "QR Report (eDoklady)";
  qr.Name = "QRReport";
  qr.HelpText = "Data pro šablonu tisku QR kódu eDoklady";
  qr.Type = "struct";
  // The empty prefix makes the children's paths start at the report data itself: a member X has
  // the key "X", not "QRReport.X".
  qr.Children = RecordTree(document::QRReportTemplateData::Describe(), "");
  tree.push_back(std::move(qr));
  return tree;
}

}  // namespace kestova::server
