// What the device link knows about a workstation's eDoklady virtual
// service counter: its name, the attributes a presentation asks for, and
// the counter's QR code as a picture.
//
//   std::string name = server::buildVirtualServiceName(prefix, "A1B2", "PC1");   // 40 bytes
//   auto attrs = server::buildEDokladyAttributes(&dataset);                     // level 1 / 2 fields
//   auto url = server::generateQRCodeDataURL(counter.QRCode);                   // "data:image/png;base64,..."
//
// A counter is found again by its name only: the name that the start of a
// transaction computes from the caller's device context and the one the QR
// calls compute from the stored device record must agree
// (CounterIdentityOf has both forms).
#pragma once

#include <grpcpp/grpcpp.h>

#include <string>
#include <string_view>
#include <vector>

#include "lib/context.h"
#include "lib/error.h"
#include "server/core/platform/config/group.h"
#include "server/devicelink/device_record.h"
#include "server/certificates/signers/signer.h"
#include "server/devicelink/identity.h"
#include "server/identity/edoklady/server_transaction.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server {

struct DeviceLinkDeps;

// One row of the dataset-field to eDoklady-attribute table.
struct EDokladyAttributeName {
  std::string_view Field;      // as in a dataset's `fields`
  std::string_view Attribute;  // as the API names it
};
// The 23 rows, in the order a request walks them.
const std::vector<EDokladyAttributeName>& czEdokladyAttributeMap();

// The document a presentation asks for.
inline constexpr std::string_view kEDokladyDocumentName = "org.iso.18013.5.1.CZ.mID";

// The counter name (at most 40 bytes): a prefix of 40 bytes or more alone
// (cut to 40 bytes); else the prefix, for a prefix under 31 bytes the host
// name cut to fill 31 bytes and "-", then the leading hex digits of the
// SHA-256 of the composite id up to 40 bytes. Cuts never split a UTF-8
// character; the hash digits fill what a cut leaves.
std::string buildVirtualServiceName(std::string_view prefix, std::string_view compositeID, std::string_view hostname);

// The attributes a dataset asks for: the fields of the table with a level
// above 0, retained at level 2 exactly. None for no dataset.
std::vector<edoklady::ServerFlowDocumentRequestAttributes> buildEDokladyAttributes(const tCZDataset* dataset);

// The payload as a 256 x 256 PNG QR code (level M, quiet zone kept) in a
// data URL. "failed to create QR code: %w", "failed to generate PNG: %w".
lib::Result<std::string> generateQRCodeDataURL(std::string_view payload);

// The composite id and host name a counter is named after.
struct CounterIdentity {
  std::string CompositeID;
  std::string Hostname;
};
// From the stored record: its hardware id (else its key), type and, for a
// terminal-server session, client host name; the client host name, else
// the host name.
CounterIdentity CounterIdentityOf(const tDeviceDatabaseClient& record);
// From the caller's resolved context.
CounterIdentity CounterIdentityOf(const deviceContext& caller);

// The signer of the client certificate of the record's group.
lib::Result<TLSCertificateSigner> SignerForDevice(const DeviceLinkDeps& deps, const tDeviceDatabaseClient& record);

// Hands the server's logger (which outlives the client's use) to the
// eDoklady client.
void SetEDokladyLogger(logging::Logger* log);

// The context outgoing requests of a call run under: it ends at the call's
// deadline, if it has one, and when this object goes.
class CallContext {
 public:
  explicit CallContext(const grpc::ServerContextBase* call);
  ~CallContext();
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;
  const lib::ContextPtr& ctx() const { return ctx_; }

 private:
  lib::ContextPtr ctx_;
  lib::CancelFunc cancel_;
};

}  // namespace kestova::server
