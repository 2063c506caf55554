/*
 * Runs detectHostInfo against FakeHost, whose tables stand for the host name, the forward and
 * reverse look-ups and the interfaces, so each rule can be tested without depending on the
 * network. The cases cover the choice of names, the filtering and order of addresses, and the
 * difference between a fatal and a tolerated failure. One test uses the real machine and therefore
 * checks only properties that hold whatever its name and addresses are. IsLoopbackAddress is
 * tested directly on text forms.
 */
#include "server/core/admin/firstrun/host_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "testutil/testutil.h"

namespace kestova::server {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A machine described by a table.
class FakeHost final : public HostSystem {
 public:
  // With these defaults detection succeeds and yields "counter-7" and the two loopback addresses;
  // a test changes only the parts it is about.
  lib::Result<std::string> hostname = std::string("counter-7");
  std::map<std::string, std::vector<std::string>> forward;
  std::map<std::string, std::vector<std::string>> reverse;
  lib::Result<std::vector<NetworkInterface>> interfaces = std::vector<NetworkInterface>{};

  lib::Result<std::string> Hostname() const override { return hostname; }
  std::vector<std::string> LookupHost(const std::string& host) const override {
    // A name missing from the table gives an empty list, which is how HostSystem reports a name
    // that does not resolve. Using find leaves the table unchanged, as the const method requires.
    auto it = forward.find(host);
    return it == forward.end() ? std::vector<std::string>{} : it->second;
  }
  std::vector<std::string> LookupAddr(const std::string& address) const override {
    auto it = reverse.find(address);
    return it == reverse.end() ? std::vector<std::string>{} : it->second;
  }
  lib::Result<std::vector<NetworkInterface>> Interfaces() const override { return interfaces; }
};

// The two flags are up and loopback, in that order.
NetworkInterface Loopback() { return {"lo", true, true, {"127.0.0.1", "::1"}}; }

TEST(DetectHostInfo, ALocalhostMachineWithoutOtherInterfacesNamesOnlyLoopback) {
  FakeHost host;
  host.hostname = std::string("localhost");
  host.forward["localhost"] = {"127.0.0.1", "::1"};
  // The reverse name equals both the host name and "localhost", so it must not be added to the DNS
  // names again.
  host.reverse["127.0.0.1"] = {"localhost"};
  host.interfaces = std::vector<NetworkInterface>{Loopback()};
  auto info = detectHostInfo(host, nullptr);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->Hostname, "localhost");
  EXPECT_EQ(info->FQDN, "localhost");
  EXPECT_THAT(info->DNSNames, ElementsAre("localhost", "localhost.localdomain"));
  EXPECT_THAT(info->IPAddresses, ElementsAre("127.0.0.1", "::1"));
  EXPECT_EQ(info->IPsForSAN, info->IPAddresses);
}

TEST(DetectHostInfo, NamesFromTheReverseLookUp) {
  struct Case {
    const char* reverse_name;
    std::vector<std::string> dns;
    const char* fqdn;
  } cases[] = {
      // The trailing dot goes; the name comes fourth.
      {"counter-7.branch.example.org.",
       {"localhost", "localhost.localdomain", "counter-7", "counter-7.branch.example.org"},
       "counter-7.branch.example.org"},
      // Letter case counts.
      {"COUNTER-7", {"localhost", "localhost.localdomain", "counter-7", "COUNTER-7"}, "COUNTER-7"},
      {"counter-7", {"localhost", "localhost.localdomain", "counter-7"}, "counter-7"},
      {"localhost.", {"localhost", "localhost.localdomain", "counter-7"}, "localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reverse_name);
    FakeHost host;
    // Only the first address has a reverse entry, and that entry holds a second name. The expected
    // lists lack "other.example.org", which shows that the first address and its first name
    // decide.
    host.forward["counter-7"] = {"192.0.2.10", "2001:db8::10"};
    host.reverse["192.0.2.10"] = {c.reverse_name, "other.example.org."};
    auto info = detectHostInfo(host, nullptr);
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->DNSNames, c.dns);
    EXPECT_EQ(info->FQDN, c.fqdn);
  }

  // Without a reverse name (or without any address) the FQDN is the host name.
  FakeHost silent;
  // The address resolves but has no reverse entry, so LookupAddr returns nothing and the fallback
  // to the host name applies.
  silent.forward["counter-7"] = {"192.0.2.10"};
  auto info = detectHostInfo(silent, nullptr);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->FQDN, "counter-7");
  EXPECT_THAT(info->DNSNames, ElementsAre("localhost", "localhost.localdomain", "counter-7"));
}

TEST(DetectHostInfo, AddressesOfInterfacesThatAreUpAndNotLoopback) {
  FakeHost host;
  host.interfaces = std::vector<NetworkInterface>{
      Loopback(),
      {"eth0", true, false, {"192.0.2.10", "fe80::1", "127.0.0.2"}},
      {"eth1", false, false, {"198.51.100.1"}},                       // down
      {"br0", true, false, {"203.0.113.5", "192.0.2.10", "2001:db8::5"}},  // shares 192.0.2.10
      {"lo2", true, true, {"10.255.0.1"}},                            // a loopback interface
  };
  auto info = detectHostInfo(host, nullptr);
  ASSERT_TRUE(info.ok());
  // The order is part of the expectation: the two starting addresses, then those of eth0, then
  // what br0 adds.
  EXPECT_THAT(info->IPAddresses,
              ElementsAre("127.0.0.1", "::1", "192.0.2.10", "fe80::1", "203.0.113.5", "2001:db8::5"));
  EXPECT_EQ(info->IPsForSAN, info->IPAddresses);
}

TEST(DetectHostInfo, FailuresOfTheSystem) {
  FakeHost no_name;
  no_name.hostname = lib::Error("permission denied");
  auto info = detectHostInfo(no_name, nullptr);
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error().message(), "failed to get hostname: permission denied");

  auto log = testutil::CapturedLogger::New();
  FakeHost no_interfaces;
  // Unlike the missing host name above, this error must end up in the log while the result stays
  // usable.
  no_interfaces.interfaces = lib::Error("route ip+net: netlinkrib: permission denied");
  auto partial = detectHostInfo(no_interfaces, log.logger.get());
  ASSERT_TRUE(partial.ok());
  EXPECT_THAT(partial->IPAddresses, ElementsAre("127.0.0.1", "::1"));
  EXPECT_THAT(partial->DNSNames, ElementsAre("localhost", "localhost.localdomain", "counter-7"));
  EXPECT_THAT(log.text(),
              HasSubstr("[Init] Failed to get network interfaces: route ip+net: netlinkrib: permission denied"));
}

TEST(DetectHostInfo, TheRealMachine) {
  auto info = detectHostInfo(SystemHost(), nullptr);
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_FALSE(info->Hostname.empty());
  ASSERT_GE(info->IPAddresses.size(), 2u);
  EXPECT_EQ(info->IPAddresses[0], "127.0.0.1");
  EXPECT_EQ(info->IPAddresses[1], "::1");
  // The set drops repeated texts, so equal sizes mean that no address is listed twice.
  std::set<std::string> unique(info->IPAddresses.begin(), info->IPAddresses.end());
  EXPECT_EQ(unique.size(), info->IPAddresses.size());
  // The first two entries are the loopback addresses of the starting record; none may follow them.
  for (std::size_t i = 2; i < info->IPAddresses.size(); ++i) EXPECT_FALSE(IsLoopbackAddress(info->IPAddresses[i]));

  // The loopback interface is listed with both loopback addresses.
  auto interfaces = SystemHost().Interfaces();
  ASSERT_TRUE(interfaces.ok());
  bool found = false;
  for (const auto& iface : *interfaces) {
    // The interface is recognised by its flag, since its name differs between systems.
    if (iface.loopback) found = found || std::count(iface.addresses.begin(), iface.addresses.end(), "127.0.0.1") > 0;
  }
  EXPECT_TRUE(found);
}

TEST(IsLoopbackAddress, Forms) {
  for (const char* yes : {"127.0.0.1", "127.1.2.3", "::1", "::ffff:127.0.0.1"}) EXPECT_TRUE(IsLoopbackAddress(yes)) << yes;
  for (const char* no : {"128.0.0.1", "::2", "fe80::1", "localhost", "", "::ffff:10.0.0.1"}) {
    EXPECT_FALSE(IsLoopbackAddress(no)) << no;
  }
}

}  // namespace
}  // namespace kestova::server
