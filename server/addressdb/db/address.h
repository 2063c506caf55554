// One stored address of a national source, as the loader writes it and the
// searches return it.
//
//   addressdb::Address a{.Municipality = "Praha", .Street = "Vodičkova", .HouseNumber = "681"};
//   lib::ToJSON(a)  // {"id":0,"region":"",...,"importedAt":"0001-01-01T00:00:00Z"}
//
// The search columns are not part of the JSON form; every other member is
// always written, empty texts included.
#pragma once

#include <cstdint>
#include <string>

#include "lib/record.h"
#include "lib/time.h"

namespace kestova::addressdb {

struct Address {
  std::int64_t ID = 0;
  std::string Region;
  std::string District;
  std::string Municipality;
  std::string MunicipalPart;
  std::string Street;
  std::string HouseNumber;
  std::string OrientationNum;
  std::string PostalCode;
  std::string SearchStreet;
  std::string SearchCity;
  std::string SearchFull;
  std::string SourceID;
  lib::Time ImportedAt;

  static const lib::RecordInfo& Describe();
};

}  // namespace kestova::addressdb
