/*
 * Describes a stored address to the record library: which members go into its JSON form and under
 * which key. The three search texts are registered with kNever and an empty key, so they stay out
 * of the output, while the other members are written even when empty.
 */
#include "server/addressdb/db/address.h"

#include "lib/record_builder.h"

namespace kestova::addressdb {

const lib::RecordInfo& Address::Describe() {
  using Self = Address;
  // Built on the first call and then shared by reference; a function-local static is initialised
  // once even when several threads arrive together. A member added to the struct needs its own
  // line here to appear in the JSON.
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("Address")
                                          .KESTOVA_FIELD(ID, "id", kAlways)
                                          .KESTOVA_FIELD(Region, "region", kAlways)
                                          .KESTOVA_FIELD(District, "district", kAlways)
                                          .KESTOVA_FIELD(Municipality, "municipality", kAlways)
                                          .KESTOVA_FIELD(MunicipalPart, "municipalPart", kAlways)
                                          .KESTOVA_FIELD(Street, "street", kAlways)
                                          .KESTOVA_FIELD(HouseNumber, "houseNumber", kAlways)
                                          .KESTOVA_FIELD(OrientationNum, "orientationNum", kAlways)
                                          .KESTOVA_FIELD(PostalCode, "postalCode", kAlways)
                                          .KESTOVA_FIELD(SearchStreet, "", kNever)
                                          .KESTOVA_FIELD(SearchCity, "", kNever)
                                          .KESTOVA_FIELD(SearchFull, "", kNever)
                                          .KESTOVA_FIELD(SourceID, "sourceId", kAlways)
                                          .KESTOVA_FIELD(ImportedAt, "importedAt", kAlways)
                                          .Build();
  return info;
}

}  // namespace kestova::addressdb
