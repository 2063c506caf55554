// The identity metadata of a gRPC call over any bytes, through the public
// functions of the call chain. The input is records separated by LF: a
// record's first byte picks one of the identity keys (or, past them, takes
// the text up to ':' as the key), the rest is the value; the last record is
// also the method name and the peer text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/core/transport/listener/peer_addresses.h"
#include "server/devicelink/chain.h"
#include "server/devicelink/identity.h"

namespace {

constexpr std::string_view kKeys[] = {"x-device-id",   "x-class",    "x-hostname",  "x-device-type",
                                      "x-app-name",    "x-app-version", "user-agent", "x-group-request"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestova::server;
  static GRPCPeerAddresses* peers = [] {
    auto* p = new GRPCPeerAddresses;
    p->Register(7, 1, "192.0.2.7:50000");
    return p;
  }();

  std::string_view rest(reinterpret_cast<const char*>(data), size);
  CallMetadata incoming;
  std::string_view last;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view record = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    last = record;
    if (record.empty()) continue;
    const unsigned pick = static_cast<unsigned char>(record[0]) % 16;
    record.remove_prefix(1);
    if (pick < std::size(kKeys)) {
      incoming.emplace(std::string(kKeys[pick]), std::string(record));
    } else {
      const std::size_t colon = record.find(':');
      incoming.emplace(std::string(record.substr(0, colon)),
                       colon == std::string_view::npos ? std::string() : std::string(record.substr(colon + 1)));
    }
  }

  const grpcMetadata md = extractMetadataFromContext(incoming);
  (void)compositeDeviceIDFromContext(md, "Fuzz-Call", nullptr);
  (void)ConnectionKey(md);
  const std::string auth = AuthorizationCompositeDeviceID(md);
  (void)ParseCompositeDeviceID(auth);
  (void)ParseCompositeDeviceID(md.DeviceID);
  (void)SplitSessionDeviceID(md.DeviceID);
  (void)BuildCompositeDeviceID(md.DeviceID, md.DeviceType, md.Hostname);
  (void)IsDesktopType(md.DeviceType);
  (void)requiresHeartbeat(last);
  (void)CallPeerAddress(last, peers);
  (void)CallPeerAddress(last, nullptr);
  return 0;
}
