/*
 * Checks the DNS client against a real name server process on the local machine rather than a
 * stub. The address parser is tested alone, from a table of texts. The look-up tests share a
 * fixture that starts a server with a few records in its open zone, and point a client at the
 * address it reports. Failover is tested by putting a port without a listener ahead of that
 * address, then by using that port alone.
 */
#include "server/certificates/dns01/dnsclient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/certificates/dns01/testing/nameservers.h"

namespace kestova::server::acme {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

TEST(ParseHostPort, FormsAndFaults) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: fails
    int port;
  };
  // An unbracketed "::1" is a bare host on port 53, not host ":" with port 1. The ports 0 and
  // 65536 sit just outside both ends of the allowed range, and "ns:" shows that an empty port is a
  // fault, not the default.
  for (const Case& tc : {Case{"127.0.0.1:15353", "127.0.0.1", 15353}, Case{"ns1.example.test", "ns1.example.test", 53},
                         Case{"[::1]:5353", "::1", 5353}, Case{"[::1]", "::1", 53}, Case{"::1", "::1", 53},
                         Case{"ns:0", nullptr, 0}, Case{"ns:65536", nullptr, 0}, Case{"ns:", nullptr, 0},
                         Case{":53", nullptr, 0}, Case{"ns:5x", nullptr, 0}, Case{"", nullptr, 0},
                         Case{"[::1", nullptr, 0}}) {
    SCOPED_TRACE(tc.text);
    auto hp = ParseHostPort(tc.text);
    if (tc.host == nullptr) {
      EXPECT_FALSE(hp.ok());
      continue;
    }
    ASSERT_TRUE(hp.ok()) << hp.error().message();
    EXPECT_EQ(hp->host, tc.host);
    EXPECT_EQ(hp->port, tc.port);
  }
}

// The test framework builds a new fixture for each test, so the tests do not share a server.
class DNSClientTest : public ::testing::Test {
 protected:
  testing::KnotServer knot_{{.OpenZoneRecords = "txt TXT \"one\" \"two\"\n"
                                                "txt TXT \"second\"\n"
                                                "alias CNAME target.open.test.\n"}};
};

TEST_F(DNSClientTest, LooksUpTXTAndCNAMEAndTheZone) {
  ASSERT_TRUE(knot_.ok()) << knot_.error();
  DNSClient dns({knot_.Address()}, 5s);
  auto txt = dns.TXT("txt.open.test.");
  ASSERT_TRUE(txt.ok()) << txt.error().message();
  // The two strings of one record are joined without a separator, while the second record stays a
  // value of its own. The order of records in an answer is not fixed.
  EXPECT_THAT(*txt, ::testing::UnorderedElementsAre("onetwo", "second"));
  auto none = dns.TXT("missing.open.test.");
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_TRUE(none->empty());

  auto alias = dns.CNAME("alias.open.test.");
  ASSERT_TRUE(alias.ok()) << alias.error().message();
  EXPECT_EQ(alias->value_or(""), "target.open.test.");
  auto plain = dns.CNAME("txt.open.test.");
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->has_value());

  // The last name has upper case and no trailing dot, yet the zone must come back in lower case
  // with the dot.
  for (const char* name : {"_acme-challenge.a.b.example.test.", "example.test.", "EXAMPLE.test"}) {
    auto zone = dns.FindZone(name);
    ASSERT_TRUE(zone.ok()) << zone.error().message();
    EXPECT_EQ(*zone, "example.test.") << name;
  }
  EXPECT_EQ(*dns.FindZone("x.open.test."), "open.test.");
}

TEST_F(DNSClientTest, LaterResolversAnswerWhenEarlierOnesDoNot) {
  ASSERT_TRUE(knot_.ok()) << knot_.error();
  // Nothing listens at the first address: the query moves on after its time-out.
  // The time-out also bounds the live server's answer, so it leaves room for a
  // loaded machine; only the client that must fail uses a short one.
  const std::string dead = "127.0.0.1:" + std::to_string(testing::FreePort());
  DNSClient dns({dead, knot_.Address()}, 3s);
  auto txt = dns.TXT("txt.open.test.");
  ASSERT_TRUE(txt.ok()) << txt.error().message();
  EXPECT_EQ(txt->size(), 2u);

  DNSClient none({dead}, 300ms);
  auto failed = none.TXT("txt.open.test.");
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().message(), HasSubstr("DNS query for txt.open.test. failed: " + dead));
  EXPECT_FALSE(none.FindZone("txt.open.test.").ok());
}

}  // namespace
}  // namespace kestova::server::acme
