// Virtual service counters: the relying party's named places at the
// eDoklady API, each with a QR code that the person scans. A process-wide
// cache finds a counter by its name.
//
//   edoklady::TVirtualService counter;
//   counter.Name = "KST-PC042";
//   lib::Status st = counter.Get(ctx, signer);   // "ID is empty": no counter of that name
//   if (st.message() == "ID is empty" || st.message() == "unexpected response code: 404") {
//     auto made = edoklady::CreateVirtualService(ctx, counter.Name, signer);
//     ...
//   }
//   show(counter.QRCode, counter.QRCodeValidTo);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "document/document.h"
#include "lib/context.h"
#include "lib/error.h"
#include "lib/record.h"
#include "lib/time.h"
#include "server/certificates/signers/signer.h"
#include "server/identity/edoklady/server_transaction.h"

namespace kestova::server::edoklady {

// The listing asks pages of this size and stops after this many pages.
inline constexpr int kCounterPageSize = 100;
inline constexpr int kMaxCounterPages = 100;

struct TVirtualService {
  std::string ID;
  std::string Name;    // 1 to 40 bytes
  std::string QRCode;  // the text to encode in the QR image
  lib::Time QRCodeValidTo;

  // Fills the record from the cache by Name (listing the counters once when
  // the cache does not know it), then from the API. "ID is empty" when no
  // counter of that name is known.
  lib::Status Get(const lib::ContextPtr& ctx, const TLSCertificateSigner& signer);
  // "name invalid length 1-40", "ID is empty".
  lib::Status Rename(const lib::ContextPtr& ctx, std::string_view newName, const TLSCertificateSigner& signer);
  // A counter the API no longer has counts as deleted; the record is
  // cleared and its cache entry removed.
  lib::Status Delete(const lib::ContextPtr& ctx, const TLSCertificateSigner& signer);
  lib::Status RenewQRCode(const lib::ContextPtr& ctx, const TLSCertificateSigner& signer);
  // Starts a presentation at this counter; null `requests` sends null.
  lib::Result<TServerTransaction> CreateServerTransaction(
      const lib::ContextPtr& ctx, const std::optional<std::vector<ServerFlowDocumentRequest>>& requests,
      const TLSCertificateSigner& signer) const;
};

// Every counter, page by page ("size=100&page=N"), each stored in the cache.
lib::Result<std::vector<TVirtualService>> ListVirtualServices(const lib::ContextPtr& ctx,
                                                              const TLSCertificateSigner& signer);
// "name invalid length 1-40" before any call.
lib::Result<TVirtualService> CreateVirtualService(const lib::ContextPtr& ctx, std::string_view name,
                                                  const TLSCertificateSigner& signer);

// The cache entry of a name (a copy), if any.
std::optional<TVirtualService> CachedVirtualService(std::string_view name);
// Every name the cache holds, in byte order.
std::vector<std::string> CachedVirtualServiceNames();
// Empties the cache (tests).
void ForgetVirtualServices();

// The record given to the QR print-report template (the template editor
// offers its members).
using QRReportTemplateData = document::QRReportTemplateData;

struct TLSConnectionInfo {
  std::string TLSVersion;
  std::string CipherSuite;
  std::string ClientCertCN;
  std::string ClientCertIssuer;
  std::string ClientCertValidFrom;  // "YYYY-MM-DD HH:MM:SS", UTC
  std::string ClientCertValidTo;
  std::string ServerCertCN;
  std::string ServerCertIssuer;
  std::string ServerCertValidFrom;
  std::string ServerCertValidTo;
  std::vector<std::string> ServerCertDNS;
  static const lib::RecordInfo& Describe();
};

struct TestConnectionResult {
  bool Success = false;
  std::string Error;
  std::shared_ptr<TLSConnectionInfo> TLSInfo;
  static const lib::RecordInfo& Describe();
};

// Lists the counters to prove the certificate is accepted, then makes one
// plain request to report the TLS details. Never fails as a call.
TestConnectionResult TestConnection(const lib::ContextPtr& ctx, const TLSCertificateSigner& signer);

// "TLS 1.3" for 0x0304; "Unknown (0x0300)" for what it does not know.
std::string getTLSVersionName(std::uint16_t version);

}  // namespace kestova::server::edoklady
