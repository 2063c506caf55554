/*
 * Looks up names by code in two hash tables, one written out here and one filled from the
 * generated rows. Each table is built on its first lookup and is not freed, so lookups stay valid
 * even while the process shuts down. The tables hold views, not copies, so the text behind the
 * generated rows has to outlive them.
 */
#include "server/addressdb/sources/finland/municipalities.h"

#include <algorithm>
#include <unordered_map>

namespace kestova::addressdb::finland {

namespace {

using Table = std::unordered_map<std::string_view, std::string_view>;

const Table& Regions() {
  static const auto* t = new Table{
      {"01", "Uusimaa"},          {"02", "Varsinais-Suomi"},   {"04", "Satakunta"},      {"05", "Kanta-Häme"},
      {"06", "Pirkanmaa"},        {"07", "Päijät-Häme"},       {"08", "Kymenlaakso"},    {"09", "Etelä-Karjala"},
      {"10", "Etelä-Savo"},       {"11", "Pohjois-Savo"},      {"12", "Pohjois-Karjala"}, {"13", "Keski-Suomi"},
      {"14", "Etelä-Pohjanmaa"},  {"15", "Pohjanmaa"},         {"16", "Keski-Pohjanmaa"}, {"17", "Pohjois-Pohjanmaa"},
      {"18", "Kainuu"},           {"19", "Lappi"},             {"21", "Ahvenanmaa"},
  };
  return *t;
}

const Table& Municipalities() {
  static const auto* t = [] {
    auto* m = new Table;
    // emplace keeps the first entry, so if a code came twice the earlier row would win.
    for (const internal::MunicipalityRow& row : internal::MunicipalityRows()) m->emplace(row.code, row.name);
    return m;
  }();
  return *t;
}

std::string_view Find(const Table& t, std::string_view code) {
  auto it = t.find(code);
  return it == t.end() ? std::string_view() : it->second;
}

}  // namespace

std::string_view MunicipalityName(std::string_view code) { return Find(Municipalities(), code); }
std::string_view RegionName(std::string_view code) { return Find(Regions(), code); }

}  // namespace kestova::addressdb::finland
