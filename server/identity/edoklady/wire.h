// The API's answers as this package reads them. Unknown keys are ignored;
// a missing key leaves its member empty; a value of the wrong type or text
// that is not JSON gives the decoder's error.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"
#include "lib/format.h"
#include "lib/json.h"
#include "lib/record.h"
#include "lib/time.h"

namespace kestova::server::edoklady::wire {

// {"data", "validTo"}: a counter's QR code.
struct QRCode {
  std::string Data;
  lib::Time ValidTo;
  static const lib::RecordInfo& Describe();
};

// {"id", "name", "qrCode"}: one counter.
struct Counter {
  std::string ID;
  std::string Name;
  QRCode QR;
  static const lib::RecordInfo& Describe();
};

// {"total", "items"}: one page of the counter listing.
struct CounterPage {
  std::int64_t Total = 0;
  std::vector<Counter> Items;
  static const lib::RecordInfo& Describe();
};

// {"transactionId"}: a presentation just requested.
struct CreatedTransaction {
  std::string TransactionID;
  static const lib::RecordInfo& Describe();
};

// {"id", "state", "validTo"}: a presentation's state.
struct TransactionState {
  std::string ID;
  std::string State;
  std::optional<lib::Time> ValidTo;
  static const lib::RecordInfo& Describe();
};

struct Credential {
  std::string Name;
  std::string Value;
  std::string AttributeDataType;  // read, not used
  static const lib::RecordInfo& Describe();
};

struct ObtainedDocument {
  std::string DocumentName;
  std::vector<Credential> ObtainedCredentials;
  static const lib::RecordInfo& Describe();
};

// {"presentationResult", "obtainedDocuments"}: a presentation's result.
struct TransactionResult {
  std::string PresentationResult;
  std::vector<ObtainedDocument> ObtainedDocuments;
  static const lib::RecordInfo& Describe();
};

// The answer as one JSON object of type R.
template <class R>
lib::Result<R> Decode(std::string_view body) {
  R rec;
  auto v = json::Parse(body);
  if (!v.ok()) return v.error();
  if (!v->is_object()) return lib::Errorf("json: cannot read %s into an object", v->type_name());
  if (auto st = lib::FromValue(*v, rec); !st.ok()) return st.error();
  return rec;
}

}  // namespace kestova::server::edoklady::wire
