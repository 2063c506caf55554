// The readers of Route 53's XML answers: the hosted-zone list, the TXT
// record set of a name, and the error fields of a refusal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"
#include "server/certificates/dns01/vendorapi.h"

namespace kestova::server::acme {

struct Route53ZonePage {
  std::vector<std::string> Names;  // public zones only, as given
  std::vector<std::string> IDs;    // without "/hostedzone/"
  std::string NextMarker;          // "" when the list ends here
};
lib::Result<Route53ZonePage> ParseRoute53Zones(std::string_view xml);

struct Route53RecordSet {
  std::vector<std::string> Values;  // as stored: quoted
  long TTL = 0;
};
// The TXT set of the bare name `fqdn` (empty when the answer holds none).
lib::Result<Route53RecordSet> ParseRoute53RecordSet(std::string_view xml, std::string_view fqdn);

// <ErrorResponse><Error><Code>..</Code><Message>..</Message></Error></ErrorResponse>
VendorError ParseRoute53Error(std::string_view xml);

}  // namespace kestova::server::acme
