/*
 * Ties the members of the answer records to the JSON keys they are read from. Decode in wire.h
 * parses a body, insists on an object and hands it to lib::FromValue together with an empty
 * record; the tables here describe such records. Records nest, from CounterPage through Counter to
 * QRCode, and each level has a table of its own. A member without an entry here would stay at its
 * default.
 */
#include "server/identity/edoklady/wire.h"

#include "lib/record_builder.h"

namespace kestova::server::edoklady::wire {

// The table is built on the first call and kept for the life of the program, so the returned
// reference stays valid. C++ runs the initialisation of a local static once, even when threads
// arrive together.
const lib::RecordInfo& QRCode::Describe() {
  using Self = QRCode;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("QRCode")
                                          .KESTOVA_FIELD(Data, "data", kAlways)
                                          .KESTOVA_FIELD(ValidTo, "validTo", kAlways)
                                          .Build();
  return info;
}

// The member QR is read from "qrCode". An answer without that key, such as
// {"id":"vs-9","name":"KST-NEW"}, still decodes and leaves an empty code and a zero time.
const lib::RecordInfo& Counter::Describe() {
  using Self = Counter;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("Counter")
                                          .KESTOVA_FIELD(ID, "id", kAlways)
                                          .KESTOVA_FIELD(Name, "name", kAlways)
                                          .KESTOVA_FIELD(QR, "qrCode", kAlways)
                                          .Build();
  return info;
}

// Without "total" the count stays 0, which looks the same as a reported 0; the listing must not
// take it as proof that nothing follows.
const lib::RecordInfo& CounterPage::Describe() {
  using Self = CounterPage;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("CounterPage")
                                          .KESTOVA_FIELD(Total, "total", kAlways)
                                          .KESTOVA_FIELD(Items, "items", kAlways)
                                          .Build();
  return info;
}

// An answer without "transactionId" decodes without an error into an empty ID, so success here
// does not prove that an ID was received.
const lib::RecordInfo& CreatedTransaction::Describe() {
  using Self = CreatedTransaction;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("CreatedTransaction")
                                          .KESTOVA_FIELD(TransactionID, "transactionId", kAlways)
                                          .Build();
  return info;
}

// ValidTo is optional, so a missing time can be told from a given one, unlike in QRCode.
const lib::RecordInfo& TransactionState::Describe() {
  using Self = TransactionState;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("TransactionState")
                                          .KESTOVA_FIELD(ID, "id", kAlways)
                                          .KESTOVA_FIELD(State, "state", kAlways)
                                          .KESTOVA_FIELD(ValidTo, "validTo", kAlways)
                                          .Build();
  return info;
}

// All three are texts: a bare number or boolean as "value" is an error, not a conversion. The same
// holds for "attributeDataType", although nothing uses it.
const lib::RecordInfo& Credential::Describe() {
  using Self = Credential;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("Credential")
                                          .KESTOVA_FIELD(Name, "name", kAlways)
                                          .KESTOVA_FIELD(Value, "value", kAlways)
                                          .KESTOVA_FIELD(AttributeDataType, "attributeDataType", kAlways)
                                          .Build();
  return info;
}

// A document without "obtainedCredentials" gives an empty list, the same as one that sends [].
const lib::RecordInfo& ObtainedDocument::Describe() {
  using Self = ObtainedDocument;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("ObtainedDocument")
                                          .KESTOVA_FIELD(DocumentName, "documentName", kAlways)
                                          .KESTOVA_FIELD(ObtainedCredentials, "obtainedCredentials", kAlways)
                                          .Build();
  return info;
}

// A wrongly typed value in any nested credential fails the whole result, so no partly read list is
// returned.
const lib::RecordInfo& TransactionResult::Describe() {
  using Self = TransactionResult;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("TransactionResult")
                                          .KESTOVA_FIELD(PresentationResult, "presentationResult", kAlways)
                                          .KESTOVA_FIELD(ObtainedDocuments, "obtainedDocuments", kAlways)
                                          .Build();
  return info;
}

}  // namespace kestova::server::edoklady::wire
