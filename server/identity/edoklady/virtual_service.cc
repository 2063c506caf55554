/*
 * Lists, creates, reads, renames, deletes and renews virtual service counters over the eDoklady
 * API and keeps copies of them in one process-wide cache by name. A method checks its input, sends
 * the call with the caller's signer, checks the status and decodes the answer. Apart from
 * ForgetVirtualServices, the cache changes only after the API's answer was accepted. Its mutex is
 * held for the map access alone, never across a network call, so calls on other threads can change
 * the cache in between. TestConnection lists the counters and then sends one more request to read
 * the TLS details.
 */
#include "server/identity/edoklady/virtual_service.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <map>
#include <mutex>
#include <set>

#include "lib/format.h"
#include "lib/json.h"
#include "lib/record_builder.h"
#include "server/core/http/router/api.h"
#include "server/identity/edoklady/client.h"
#include "server/identity/edoklady/internal.h"
#include "server/identity/edoklady/wire.h"

namespace kestova::server::edoklady {

namespace {

constexpr std::string_view kCountersPath = "/integration/virtualServiceCounters";

// Counters by name, as copies; every access under mu.
struct CounterCache {
  std::mutex mu;
  // std::less<> lets find take a string_view without building a std::string first.
  std::map<std::string, TVirtualService, std::less<>> byName;
};

CounterCache& Cache() {
  // Never deleted, so code that still runs while static objects are destroyed can use it. The
  // language makes the first initialisation thread-safe.
  static CounterCache* cache = new CounterCache();  // lives to the process's end
  return *cache;
}

void Store(const TVirtualService& counter) {
  CounterCache& c = Cache();
  std::lock_guard lock(c.mu);
  c.byName[counter.Name] = counter;
}

void Remove(std::string_view name) {
  CounterCache& c = Cache();
  std::lock_guard lock(c.mu);
  // Erases through the iterator, because erase by key would need a std::string here before C++23.
  // An unknown name is no error.
  if (auto it = c.byName.find(name); it != c.byName.end()) c.byName.erase(it);
}

TVirtualService FromWire(const wire::Counter& w) {
  return TVirtualService{w.ID, w.Name, w.QR.Data, w.QR.ValidTo};
}

std::string CounterPath(std::string_view id) { return std::string(kCountersPath) + "/" + EscapePathSegment(id); }

std::string NameBody(std::string_view name) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("name");
  w.String(name);
  w.EndObject();
  return out;
}

lib::Error IDEmpty() {
  if (auto log = internal::Log()) log->Error("Virtual service ID is empty");
  return lib::Error("ID is empty");
}

// One call whose answer must have `accepted` and decode as R.
template <class R>
lib::Result<R> CallFor(const lib::ContextPtr& ctx, std::string_view path, std::string_view query, std::string_view method,
                       const std::optional<std::string>& body, int accepted, const TLSCertificateSigner& signer) {
  // Errors come in three stages: the call itself, the status, the decoding. The status must match
  // exactly, so a create answered with 200 instead of 201 fails without its body being read.
  auto res = apiCall(ctx, path, query, method, body, signer);
  if (!res.ok()) return res.error();
  if (res->Status != accepted) return UnexpectedStatus(res->Status);
  return wire::Decode<R>(res->Body);
}

// Every page of the listing, without touching the cache.
lib::Result<std::vector<TVirtualService>> ListAll(const lib::ContextPtr& ctx, const TLSCertificateSigner& signer) {
  std::vector<TVirtualService> out;
  std::set<std::string> seen;
  // The page limit bounds the loop even if the API keeps sending full pages of new ids. Counters
  // past the limit are left out without an error.
  for (int page = 0; page < kMaxCounterPages; ++page) {
    auto got = CallFor<wire::CounterPage>(ctx, kCountersPath, lib::Sprintf("size=%d&page=%d", kCounterPageSize, page),
                                          "GET", std::nullopt, 200, signer);
    // One failed page fails the whole listing; the pages read before it are dropped, so a caller
    // never takes a part for the whole.
    if (!got.ok()) return got.error();
    bool fresh = false;
    for (const wire::Counter& item : got->Items) {
      // A page that repeats ids seen before (an API that ignores the page
      // number) adds nothing.
      if (!item.ID.empty() && !seen.insert(item.ID).second) continue;
      fresh = true;
      out.push_back(FromWire(item));
    }
    // A short page is the last one. If the page size were 20, 45 counters would come as 20, 20 and
    // 5, and the third page would end the loop. A page with nothing new ends it too.
    if (!fresh || got->Items.size() < static_cast<std::size_t>(kCounterPageSize)) break;
    // Saves a request when the last page is exactly full: 40 counters at 20 a page stop after the
    // second. A total of 0 is not relied on, and the other two conditions decide.
    if (got->Total > 0 && out.size() >= static_cast<std::size_t>(got->Total)) break;
  }
  return out;
}

// The common name of a certificate name, "" without one.
std::string CommonName(const X509_NAME* name) {
  if (name == nullptr) return {};
  // Searching from -1 starts at the first entry, so of several common names the first is taken.
  const int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (at < 0) return {};
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
  unsigned char* utf8 = nullptr;
  // OpenSSL allocates the UTF-8 buffer, which is why it is freed below once copied. A negative
  // length means the conversion failed and there is nothing to copy.
  const int len = ASN1_STRING_to_UTF8(&utf8, data);
  if (len < 0) return {};
  std::string out(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

// "YYYY-MM-DD HH:MM:SS" in UTC.
std::string DateText(const ASN1_TIME* t) {
  std::tm tm{};
  // Null is tested first because ASN1_TIME_to_tm takes a null time as the current time, which
  // would look like a real date.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

struct CertFields {
  std::string CN, Issuer, ValidFrom, ValidTo;
  std::vector<std::string> DNS;
};

std::optional<CertFields> ReadCertificate(const std::string& der) {
  // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets this local one.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) return std::nullopt;
  CertFields f;
  // The names and times read here still belong to the certificate, so they are turned into strings
  // before X509_free below.
  f.CN = CommonName(X509_get_subject_name(cert));
  f.Issuer = CommonName(X509_get_issuer_name(cert));
  f.ValidFrom = DateText(X509_get0_notBefore(cert));
  f.ValidTo = DateText(X509_get0_notAfter(cert));
  // Null when the certificate has no alternative names, which leaves DNS empty. Otherwise the list
  // is a new object that has to be freed separately from the certificate.
  if (auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr))) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
      if (n->type != GEN_DNS) continue;
      const ASN1_STRING* s = n->d.dNSName;
      f.DNS.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                         static_cast<std::size_t>(ASN1_STRING_length(s)));
    }
    GENERAL_NAMES_free(names);
  }
  X509_free(cert);
  return f;
}

// The TLS details of a plain request, or null when it got no answer over TLS.
std::shared_ptr<TLSConnectionInfo> ProbeTLS(const TLSCertificateSigner& signer) {
  auto identity = clientIdentity(signer);
  if (!identity.ok()) return nullptr;
  auto client = httpClient(*identity);
  if (!client.ok()) return nullptr;
  httpclient::Request req;
  req.URL = CurrentSettings().Endpoint + std::string(kCountersPath);
  req.Header = {{"Accept", "application/json"}};
  req.CaptureTLS = true;
  auto res = client->Do(lib::Background(), req);
  // The HTTP status is not looked at, since an answer with an error status still carries the
  // details of its connection.
  if (!res.ok() || !res->TLS) return nullptr;
  auto info = std::make_shared<TLSConnectionInfo>();
  info->TLSVersion = getTLSVersionName(res->TLS->Version);
  info->CipherSuite = res->TLS->CipherSuite;
  if (res->TLS->Verified) {
    // The connection details describe the server's side, so the client certificate is asked from
    // the signer once more. Its first entry is the leaf. If the signer fails now, only the client
    // fields stay empty.
    auto again = signer(CertificateRequestInfo{});
    if (again.ok() && *again && !(*again)->Certificate.empty()) {
      if (auto c = ReadCertificate((*again)->Certificate.front())) {
        info->ClientCertCN = c->CN;
        info->ClientCertIssuer = c->Issuer;
        info->ClientCertValidFrom = c->ValidFrom;
        info->ClientCertValidTo = c->ValidTo;
      }
    }
  }
  // In TLS the server's own certificate comes first and its issuers follow.
  if (!res->TLS->PeerCertificates.empty()) {
    if (auto s = ReadCertificate(res->TLS->PeerCertificates.front())) {
      info->ServerCertCN = s->CN;
      info->ServerCertIssuer = s->Issuer;
      info->ServerCertValidFrom = s->ValidFrom;
      info->ServerCertValidTo = s->ValidTo;
      info->ServerCertDNS = s->DNS;
    }
  }
  return info;
}

}  // namespace

lib::Result<std::vector<TVirtualService>> ListVirtualServices(const lib::ContextPtr& ctx,
                                                              const TLSCertificateSigner& signer) {
  auto log = internal::Log();
  if (log) log->Debug("Listing virtual services");
  auto all = ListAll(ctx, signer);
  if (!all.ok()) return all.error();
  // Adds or overwrites by name. Names missing from the listing stay cached, and of two counters
  // with the same name the later one remains.
  for (const TVirtualService& c : *all) Store(c);
  if (log) log->Debug("Virtual services listed", "count", all->size());
  return all;
}

lib::Result<TVirtualService> CreateVirtualService(const lib::ContextPtr& ctx, std::string_view name,
                                                  const TLSCertificateSigner& signer) {
  auto log = internal::Log();
  if (log) log->Debug("Creating virtual service", "name", name);
  // Checked before anything is sent, so a bad name costs no request and leaves the cache alone.
  if (!internal::ValidName(name)) {
    if (log) log->Error("Invalid name length for virtual service", "nameLength", name.size());
    return lib::Error("name invalid length 1-40");
  }
  auto got = CallFor<wire::Counter>(ctx, kCountersPath, lib::Sprintf("size=%d", kCounterPageSize), "POST",
                                    NameBody(name), 201, signer);
  if (!got.ok()) return got.error();
  TVirtualService counter = FromWire(*got);
  // Cached under the name in the answer, which need not be the one that was asked for.
  Store(counter);
  if (log) {
    log->Debug("Virtual service created", "id", counter.ID, "name", counter.Name, "qrCodeMasked",
               internal::MaskQRCode(counter.QRCode), "validTo", counter.QRCodeValidTo);
  }
  return counter;
}

// Finds the ID in steps: a cached counter of this Name replaces the whole object, and if there is
// still no ID, a listing fills the cache for a second look. The counter is then read by its ID.
// That answer goes into this object only; the cache keeps what it had. If the read fails, the
// object may already hold the cached values.
lib::Status TVirtualService::Get(const lib::ContextPtr& ctx, const TLSCertificateSigner& signer) {
  auto log = internal::Log();
  if (log) log->Debug("Getting virtual service details", "Name", Name);
  if (auto cached = CachedVirtualService(Name)) {
    *this = *cached;
    if (log) log->Debug("Getting virtual service details - Loaded from map", "ID", ID);
  }
  if (ID.empty()) {
    (void)ListVirtualServices(ctx, signer);  // a failed listing ends in "ID is empty"
    if (auto cached = CachedVirtualService(Name)) *this = *cached;
  }
  if (ID.empty()) return IDEmpty();
  auto got = CallFor<wire::Counter>(ctx, CounterPath(ID), "", "GET", std::nullopt, 200, signer);
  if (!got.ok()) return got.error();
  *this = FromWire(*got);
  if (log) {
    log->Debug("Virtual service details updated", "id", ID, "name", Name, "qrCodeLength", QRCode.size(), "validTo",
               QRCodeValidTo);
  }
  return {};
}

lib::Status TVirtualService::Rename(const lib::ContextPtr& ctx, std::string_view newName,
                                    const TLSCertificateSigner& signer) {
  auto log = internal::Log();
  if (log) log->Debug("Renaming virtual service", "id", ID, "oldName", Name, "newName", newName);
  if (!internal::ValidName(newName)) {
    if (log) log->Error("Invalid name length for virtual service rename", "nameLength", newName.size());
    return lib::Error("name invalid length 1-40");
  }
  if (ID.empty()) return IDEmpty();
  auto got = CallFor<wire::Counter>(ctx, CounterPath(ID), "", "PUT", NameBody(newName), 200, signer);
  if (!got.ok()) return got.error();
  // Kept because the next line overwrites Name, and the old name is the key of the entry to drop.
  // Removing comes before storing: when a counter is renamed to its present name, the other order
  // would delete the entry just stored.
  const std::string oldName = Name;
  *this = FromWire(*got);
  Remove(oldName);
  Store(*this);
  if (log) log->Debug("Virtual service renamed", "id", ID, "name", Name);
  return {};
}

lib::Status TVirtualService::Delete(const lib::ContextPtr& ctx, const TLSCertificateSigner& signer) {
  auto log = internal::Log();
  if (log) log->Debug("Deleting virtual service", "id", ID, "name", Name);
  if (ID.empty()) return IDEmpty();
  auto res = apiCall(ctx, CounterPath(ID), "", "DELETE", std::nullopt, signer);
  if (!res.ok()) return res.error();
  // 404 counts as deleted, so repeating a delete whose answer was lost succeeds and still clears
  // the cache entry.
  if (res->Status != 200 && res->Status != 404) return UnexpectedStatus(res->Status);
  if (log) log->Debug("Virtual service deleted", "id", ID);
  // Has to come before the reset below, which empties Name.
  if (!Name.empty()) Remove(Name);
  *this = TVirtualService{};
  return {};
}

lib::Status TVirtualService::RenewQRCode(const lib::ContextPtr& ctx, const TLSCertificateSigner& signer) {
  auto log = internal::Log();
  if (log) log->Debug("Renewing QR code for virtual service", "id", ID, "oldValidTo", QRCodeValidTo);
  if (ID.empty()) return IDEmpty();
  auto got = CallFor<wire::QRCode>(ctx, CounterPath(ID) + "/generateQrCode", "", "POST", std::nullopt, 200, signer);
  if (!got.ok()) return got.error();
  // The answer carries just the code and its end date, so ID and Name stay. The whole object is
  // then stored, which also caches a counter that was not there before.
  QRCode = got->Data;
  QRCodeValidTo = got->ValidTo;
  Store(*this);
  if (log) log->Debug("QR code renewed", "id", ID, "qrCodeLength", QRCode.size(), "newValidTo", QRCodeValidTo);
  return {};
}

std::optional<TVirtualService> CachedVirtualService(std::string_view name) {
  CounterCache& c = Cache();
  std::lock_guard lock(c.mu);
  // Returns a copy made under the lock, so the caller holds nothing that another thread could
  // change or erase.
  if (auto it = c.byName.find(name); it != c.byName.end()) return it->second;
  return std::nullopt;
}

std::vector<std::string> CachedVirtualServiceNames() {
  CounterCache& c = Cache();
  std::lock_guard lock(c.mu);
  std::vector<std::string> out;
  // The map is ordered by key, so the names come out sorted, not in the API's order.
  for (const auto& [name, _] : c.byName) out.push_back(name);
  return out;
}

void ForgetVirtualServices() {
  CounterCache& c = Cache();
  std::lock_guard lock(c.mu);
  c.byName.clear();
}

TestConnectionResult TestConnection(const lib::ContextPtr& ctx, const TLSCertificateSigner& signer) {
  auto log = internal::Log();
  if (log) log->Debug("Testing connection to eDoklady API");
  TestConnectionResult out;
  // A real listing is the test, so a success also fills the cache, as any listing does.
  if (auto listed = ListVirtualServices(ctx, signer); !listed.ok()) {
    if (log) log->Error("Connection test failed", "error", listed.error().message());
    out.Error = listed.error().message();
    return out;
  }
  if (log) log->Debug("Connection test successful");
  out.Success = true;
  // May be null: a probe that fails leaves the test successful, just without TLS details.
  out.TLSInfo = ProbeTLS(signer);
  return out;
}

std::string getTLSVersionName(std::uint16_t version) {
  // These are the version numbers TLS itself uses, where 1.0 is 0x0301. Any other value is shown
  // in hex, so 0x0305 gives "Unknown (0x0305)".
  switch (version) {
    case 0x0301: return "TLS 1.0";
    case 0x0302: return "TLS 1.1";
    case 0x0303: return "TLS 1.2";
    case 0x0304: return "TLS 1.3";
    default: return lib::Sprintf("Unknown (0x%04X)", version);
  }
}

const lib::RecordInfo& TLSConnectionInfo::Describe() {
  using Self = TLSConnectionInfo;
  // Built on the first call and kept, so the returned reference stays valid. Each entry ties a
  // member to its outside name, and renaming the member alone leaves that name as it is.
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("TLSConnectionInfo")
                                          .KESTOVA_FIELD(TLSVersion, "tlsVersion", kAlways)
                                          .KESTOVA_FIELD(CipherSuite, "cipherSuite", kAlways)
                                          .KESTOVA_FIELD(ClientCertCN, "clientCertCN", kAlways)
                                          .KESTOVA_FIELD(ClientCertIssuer, "clientCertIssuer", kAlways)
                                          .KESTOVA_FIELD(ClientCertValidFrom, "clientCertValidFrom", kAlways)
                                          .KESTOVA_FIELD(ClientCertValidTo, "clientCertValidTo", kAlways)
                                          .KESTOVA_FIELD(ServerCertCN, "serverCertCN", kAlways)
                                          .KESTOVA_FIELD(ServerCertIssuer, "serverCertIssuer", kAlways)
                                          .KESTOVA_FIELD(ServerCertValidFrom, "serverCertValidFrom", kAlways)
                                          .KESTOVA_FIELD(ServerCertValidTo, "serverCertValidTo", kAlways)
                                          .KESTOVA_FIELD(ServerCertDNS, "serverCertDNS", kOmitEmpty)
                                          .Build();
  return info;
}

const lib::RecordInfo& TestConnectionResult::Describe() {
  using Self = TestConnectionResult;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("TestConnectionResult")
                                          .KESTOVA_FIELD(Success, "success", kAlways)
                                          .KESTOVA_FIELD(Error, "error", kOmitEmpty)
                                          .KESTOVA_FIELD(TLSInfo, "tlsInfo", kOmitEmpty)
                                          .Build();
  return info;
}

}  // namespace kestova::server::edoklady
