// Addresses for tests, fuzz targets and benchmarks, with the search columns
// filled by the normal forms as an import fills them.
#pragma once

#include <string>

#include "server/addressdb/db/address.h"
#include "server/addressdb/db/normalize.h"

namespace kestova::addressdb::testing {

inline Address Addr(const std::string& street, const std::string& house, const std::string& orientation,
                    const std::string& city, const std::string& postal_code, const std::string& part = "") {
  Address a;
  a.Region = "Hlavní město Praha";
  a.Municipality = city;
  a.MunicipalPart = part;
  a.Street = street;
  a.HouseNumber = house;
  a.OrientationNum = orientation;
  a.PostalCode = postal_code;
  a.SearchStreet = NormalizeStreet(street);
  a.SearchCity = NormalizeCity(city);
  a.SearchFull = BuildSearchFull(street, house, orientation, city, postal_code);
  a.SourceID = street + " " + house + "/" + orientation;
  return a;
}

}  // namespace kestova::addressdb::testing
