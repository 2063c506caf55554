/*
 * Turns the bytes of a list file into an Export and gives each record type the field table by
 * which it is written to JSON and read back. parseXMLList loads a pugixml tree, checks the root
 * and passes each sanctionEntity child to ReadEntity, which copies attributes and the remark's
 * text into a SanctionEntity. The tree lives only for that call, so the records hold their own
 * strings. The JSON keys follow the C++ members, not the XML attributes, so the reader and the
 * tables can change separately, but a changed key changes the stored form.
 */
#include "server/checks/sanctions/records.h"

#include <pugixml.hpp>

#include <cstring>

#include "lib/format.h"
#include "lib/record_builder.h"

namespace kestova::server::sanctions {

const lib::RecordInfo& SubjectType::Describe() {
  using Self = SubjectType;
  // Built once, on the first call, and then shared; the static keeps the returned reference valid
  // for the rest of the program. The quoted names are the stored keys: renaming one leaves records
  // stored earlier with a key that no longer matches.
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("SubjectType")
                                          .KESTOVA_FIELD(Code, "Code", kAlways)
                                          .KESTOVA_FIELD(ClassificationCode, "ClassificationCode", kAlways)
                                          .Build();
  return info;
}

const lib::RecordInfo& XMLNameAlias::Describe() {
  using Self = XMLNameAlias;
  // LatinName is listed although the XML reader leaves it empty, so that a value set after parsing
  // is stored with the alias.
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("XMLNameAlias")
                                          .KESTOVA_FIELD(FirstName, "FirstName", kAlways)
                                          .KESTOVA_FIELD(MiddleName, "MiddleName", kAlways)
                                          .KESTOVA_FIELD(LastName, "LastName", kAlways)
                                          .KESTOVA_FIELD(WholeName, "WholeName", kAlways)
                                          .KESTOVA_FIELD(Gender, "Gender", kAlways)
                                          .KESTOVA_FIELD(Strong, "Strong", kAlways)
                                          .KESTOVA_FIELD(RegulationLanguage, "RegulationLanguage", kAlways)
                                          .KESTOVA_FIELD(LatinName, "LatinName", kAlways)
                                          .Build();
  return info;
}

const lib::RecordInfo& XMLBirthDate::Describe() {
  using Self = XMLBirthDate;
  // The date parts and BirthDate are separate texts from the file; neither is derived from the
  // other or checked against it.
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("XMLBirthDate")
                                          .KESTOVA_FIELD(Year, "Year", kAlways)
                                          .KESTOVA_FIELD(Month, "Month", kAlways)
                                          .KESTOVA_FIELD(Day, "Day", kAlways)
                                          .KESTOVA_FIELD(Circa, "Circa", kAlways)
                                          .KESTOVA_FIELD(BirthDate, "BirthDate", kAlways)
                                          .Build();
  return info;
}

const lib::RecordInfo& Citizenship::Describe() {
  using Self = Citizenship;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("Citizenship")
                                          .KESTOVA_FIELD(CountryIso2Code, "CountryIso2Code", kAlways)
                                          .KESTOVA_FIELD(CountryDescription, "CountryDescription", kAlways)
                                          .KESTOVA_FIELD(Region, "Region", kAlways)
                                          .Build();
  return info;
}

const lib::RecordInfo& XMLIdentification::Describe() {
  using Self = XMLIdentification;
  // The country attributes have shorter keys here, CountryIso2 and CountryDesc, than in
  // Citizenship. Making the two alike would change the stored form.
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("XMLIdentification")
                                          .KESTOVA_FIELD(Number, "Number", kAlways)
                                          .KESTOVA_FIELD(Type, "Type", kAlways)
                                          .KESTOVA_FIELD(CountryIso2, "CountryIso2", kAlways)
                                          .KESTOVA_FIELD(CountryDesc, "CountryDesc", kAlways)
                                          .Build();
  return info;
}

const lib::RecordInfo& Regulation::Describe() {
  using Self = Regulation;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("Regulation")
                                          .KESTOVA_FIELD(RegulationType, "RegulationType", kAlways)
                                          .KESTOVA_FIELD(PublicationDate, "PublicationDate", kAlways)
                                          .KESTOVA_FIELD(NumberTitle, "NumberTitle", kAlways)
                                          .KESTOVA_FIELD(Programme, "Programme", kAlways)
                                          .Build();
  return info;
}

const lib::RecordInfo& SanctionEntity::Describe() {
  using Self = SanctionEntity;
  // The four lists are optional, and kAlways keeps an absent one in the JSON as null.
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("SanctionEntity")
                                          .KESTOVA_FIELD(LogicalID, "LogicalID", kAlways)
                                          .KESTOVA_FIELD(EUReferenceNumber, "EUReferenceNumber", kAlways)
                                          .KESTOVA_FIELD(UnitedNationID, "UnitedNationID", kAlways)
                                          .KESTOVA_FIELD(SubjectType, "SubjectType", kAlways)
                                          .KESTOVA_FIELD(NameAliases, "NameAliases", kAlways)
                                          .KESTOVA_FIELD(BirthDates, "BirthDates", kAlways)
                                          .KESTOVA_FIELD(Citizenships, "Citizenships", kAlways)
                                          .KESTOVA_FIELD(Identifications, "Identifications", kAlways)
                                          .KESTOVA_FIELD(Regulation, "Regulation", kAlways)
                                          .KESTOVA_FIELD(Remark, "Remark", kAlways)
                                          .Build();
  return info;
}

namespace {

// The name without its namespace prefix.
std::string_view LocalName(const char* name) {
  // Cuts after the last colon, so "ns:export" gives "export". The view points into the given name
  // and is valid only as long as the document that owns it.
  const char* colon = std::strrchr(name, ':');
  return colon != nullptr ? std::string_view(colon + 1) : std::string_view(name);
}

// The attribute whose local name is `name`, "" when absent. A namespace
// declaration is never an attribute of the list.
std::string Attr(const pugi::xml_node& node, std::string_view name) {
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
    std::string_view full(a.name());
    // Without this test the declaration xmlns:code would have the local name "code" and could be
    // returned as that attribute.
    if (full == "xmlns" || full.starts_with("xmlns:")) continue;
    // The first match in file order wins when two prefixes share a local name.
    if (LocalName(a.name()) == name) return a.value();
  }
  // An absent attribute and one written as "" cannot be told apart by the caller.
  return {};
}

// The element's character data (text and CDATA sections, in order).
std::string Text(const pugi::xml_node& node) {
  std::string out;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    // Only direct children count: for a<b>x</b>c inside the element the result is "ac", without
    // the nested x.
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

// Creates the list with its first element, so a kind that does not occur stays absent instead of
// becoming an empty list. The returned reference holds only until the next Append to the same
// list, which may move the elements; fill one before adding another.
template <class T>
T& Append(std::optional<std::vector<T>>& list) {
  if (!list) list.emplace();
  return list->emplace_back();
}

// Reads the direct children in one pass. Repeatable kinds gain an entry per element, single ones
// keep the first, and elements with other names are passed over without an error.
SanctionEntity ReadEntity(const pugi::xml_node& node) {
  SanctionEntity e;
  e.LogicalID = Attr(node, "logicalId");
  e.EUReferenceNumber = Attr(node, "euReferenceNumber");
  e.UnitedNationID = Attr(node, "unitedNationId");
  // Flags are needed because the values cannot show whether an element was seen: a first
  // subjectType without attributes leaves empty texts, yet a second one must still be ignored.
  bool have_subject = false, have_regulation = false, have_remark = false;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    const std::string_view name = LocalName(c.name());
    if (name == "subjectType") {
      if (have_subject) continue;  // one is read: the first
      have_subject = true;
      e.SubjectType.Code = Attr(c, "code");
      e.SubjectType.ClassificationCode = Attr(c, "classificationCode");
    } else if (name == "nameAlias") {
      XMLNameAlias& a = Append(e.NameAliases);
      a.FirstName = Attr(c, "firstName");
      a.MiddleName = Attr(c, "middleName");
      a.LastName = Attr(c, "lastName");
      a.WholeName = Attr(c, "wholeName");
      a.Gender = Attr(c, "gender");
      a.Strong = Attr(c, "strong");
      a.RegulationLanguage = Attr(c, "regulationLanguage");
    } else if (name == "birthdate") {
      XMLBirthDate& b = Append(e.BirthDates);
      b.Year = Attr(c, "year");
      b.Month = Attr(c, "month");
      b.Day = Attr(c, "day");
      b.Circa = Attr(c, "circa");
      // The attribute has the same name as its element; this reads the attribute.
      b.BirthDate = Attr(c, "birthdate");
    } else if (name == "citizenship") {
      Citizenship& z = Append(e.Citizenships);
      z.CountryIso2Code = Attr(c, "countryIso2Code");
      z.CountryDescription = Attr(c, "countryDescription");
      z.Region = Attr(c, "region");
    } else if (name == "identification") {
      XMLIdentification& i = Append(e.Identifications);
      i.Number = Attr(c, "number");
      i.Type = Attr(c, "identificationTypeCode");
      i.CountryIso2 = Attr(c, "countryIso2Code");
      i.CountryDesc = Attr(c, "countryDescription");
    } else if (name == "regulation") {
      if (have_regulation) continue;
      have_regulation = true;
      e.Regulation.RegulationType = Attr(c, "regulationType");
      e.Regulation.PublicationDate = Attr(c, "publicationDate");
      e.Regulation.NumberTitle = Attr(c, "numberTitle");
      e.Regulation.Programme = Attr(c, "programme");
    } else if (name == "remark") {
      if (have_remark) continue;
      // Set even when the first remark turns out empty, so a later one does not replace it.
      have_remark = true;
      e.Remark = Text(c);
    }
  }
  return e;
}

}  // namespace

// All or nothing: malformed XML anywhere in the text gives an error and no entities. A well-formed
// export without any sanctionEntity is a success with an empty list.
lib::Result<Export> parseXMLList(std::string_view xml) {
  pugi::xml_document doc;
  // Without parse_doctype the declaration is stepped over, never read: no
  // external subset is fetched and the only entities expanded are the five
  // predefined ones and character references (others stay as written).
  constexpr unsigned kFlags = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol;
  // load_buffer parses its own copy, so the caller's bytes stay unchanged and need not outlive the
  // call. The encoding is detected from the data, and the tree holds UTF-8. Without parse_cdata in
  // the flags, a remark written as a CDATA section would be lost.
  pugi::xml_parse_result res = doc.load_buffer(xml.data(), xml.size(), kFlags, pugi::encoding_auto);
  if (!res) return lib::Errorf("%s at offset %d", res.description(), static_cast<long long>(res.offset));
  pugi::xml_node root = doc.document_element();
  if (!root) return lib::Error("no root element");
  // The prefix does not matter for the test, but the message shows the name as written, prefix
  // included.
  if (LocalName(root.name()) != "export") return lib::Errorf("expected element <export>, found <%s>", root.name());
  Export out;
  out.GenerationDate = Attr(root, "generationDate");
  out.GlobalFileID = Attr(root, "globalFileId");
  for (pugi::xml_node c = root.first_child(); c; c = c.next_sibling()) {
    // Only direct children of the root are taken, whatever their subject type: persons and
    // enterprises both end up in the list, and choosing between them is left to the caller.
    if (c.type() == pugi::node_element && LocalName(c.name()) == "sanctionEntity") out.Entities.push_back(ReadEntity(c));
  }
  return out;
}

}  // namespace kestova::server::sanctions
