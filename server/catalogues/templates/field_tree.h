// The template editor's field tree: every field an output template can
// print, with its dotted path, Czech label and help text, built from the
// template tags of the transaction record's description, and one node for
// the eDoklady QR print report.
//
//   for (const server::TemplateField& f : server::buildTemplateFieldTree()) ...   // Document, TransactionInfo, QRReport
#pragma once

#include <string>
#include <vector>

#include "lib/record.h"

namespace kestova::server {

struct TemplateField {
  std::string Key;
  std::string Label;
  std::string Name;
  std::string HelpText;
  std::string Type;  // "string", "bool", "int", "float64", "struct", "ptr", "slice"
  std::vector<TemplateField> Children;
  static const lib::RecordInfo& Describe();
};

// The same tree on every call; it reads no stored data.
std::vector<TemplateField> buildTemplateFieldTree();

}  // namespace kestova::server
