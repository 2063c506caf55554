// The EU consolidated financial-sanctions list as the XML file gives it and
// as the index stores each person: every value is the file's text,
// unchanged, and absent attributes are empty texts.
//
//   auto list = parseXMLList(xmlBytes);        // the whole file
//   for (SanctionEntity& e : list->Entities) ... e.SubjectType.Code == "person" ...
//   auto json = lib::ToJSON(entity);           // the stored form
//
// Element and attribute names are matched by their local names (a prefix is
// dropped; the file's namespaces are not resolved). The file is outside
// input: no document type declaration is read and no entity beyond XML's
// predefined and numeric ones is expanded.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"
#include "lib/record.h"

namespace kestova::server::sanctions {

struct SubjectType {
  std::string Code;  // "person", "enterprise", ...
  std::string ClassificationCode;
  static const lib::RecordInfo& Describe();
};

struct XMLNameAlias {
  std::string FirstName;
  std::string MiddleName;
  std::string LastName;
  std::string WholeName;
  std::string Gender;
  std::string Strong;
  std::string RegulationLanguage;
  std::string LatinName;  // set by the index rebuild, never read from the file
  static const lib::RecordInfo& Describe();
};

struct XMLBirthDate {
  std::string Year;
  std::string Month;
  std::string Day;
  std::string Circa;
  std::string BirthDate;
  static const lib::RecordInfo& Describe();
};

struct Citizenship {
  std::string CountryIso2Code;
  std::string CountryDescription;
  std::string Region;
  static const lib::RecordInfo& Describe();
};

struct XMLIdentification {
  std::string Number;
  std::string Type;         // identificationTypeCode
  std::string CountryIso2;  // countryIso2Code
  std::string CountryDesc;  // countryDescription
  static const lib::RecordInfo& Describe();
};

struct Regulation {
  std::string RegulationType;
  std::string PublicationDate;
  std::string NumberTitle;
  std::string Programme;
  static const lib::RecordInfo& Describe();
};

// One sanctionEntity. A list kind without elements is absent (written as
// null).
struct SanctionEntity {
  std::string LogicalID;
  std::string EUReferenceNumber;
  std::string UnitedNationID;
  sanctions::SubjectType SubjectType;
  std::optional<std::vector<XMLNameAlias>> NameAliases;
  std::optional<std::vector<XMLBirthDate>> BirthDates;
  std::optional<std::vector<Citizenship>> Citizenships;
  std::optional<std::vector<XMLIdentification>> Identifications;
  sanctions::Regulation Regulation;
  std::string Remark;
  static const lib::RecordInfo& Describe();
};

struct Export {
  std::string GenerationDate;
  std::string GlobalFileID;
  std::vector<SanctionEntity> Entities;  // in file order
};

// Decodes a whole list file. Errors: the parser's description with its byte
// offset ("Start-end tags mismatch at offset 123"), or "expected element
// <export>, found <%s>" for another root element.
lib::Result<Export> parseXMLList(std::string_view xml);

}  // namespace kestova::server::sanctions
