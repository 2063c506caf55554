// The listener's building blocks: address rules, TLS version choice, the
// peer map, protocol detection and the connection tracker.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <thread>
#include <vector>

#include "lib/format.h"
#include "lib/text.h"
#include "server/core/transport/listener/internal.h"
#include "server/core/transport/listener/listener_config.h"
#include "server/core/transport/listener/net.h"
#include "server/core/transport/listener/peer_addresses.h"
#include "server/core/transport/listener/testing/testing.h"
#include "server/core/transport/listener/tracker.h"
#include "testutil/wait.h"

namespace kestova::server {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using listener_internal::Sniffed;
namespace kt = kestova::testing;

TEST(AddressRulesTest, NetworkAndListenAddressOfEachKindOfAddress) {
  struct Case {
    std::string address;
    Network network;
    std::string listen;
  } cases[] = {
      {"0.0.0.0", Network::kTCP4, "0.0.0.0:51201"},
      {"192.168.1.20", Network::kTCP4, "192.168.1.20:51201"},
      {"::ffff:127.0.0.1", Network::kTCP4, "[::ffff:127.0.0.1]:51201"},
      {"::0", Network::kTCP6, "[::0]:51201"},
      {"::", Network::kTCP6, "[::]:51201"},
      {"::1", Network::kTCP6, "[::1]:51201"},
      {"fe80::1", Network::kTCP6, "[fe80::1]:51201"},
      {"localhost", Network::kTCP, "localhost:51201"},
      {"server.example", Network::kTCP, "server.example:51201"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NetworkOf(c.address), c.network) << c.address;
    EXPECT_EQ(ListenAddress(c.address, 51201), c.listen);
  }
  EXPECT_EQ(NetworkName(Network::kTCP4), "tcp4");
  EXPECT_EQ(NetworkName(Network::kTCP6), "tcp6");
  EXPECT_EQ(NetworkName(Network::kTCP), "tcp");
}

// The odd inputs fix the order of the rules. "[::1]x" has its last colon inside the brackets and
// stays whole, "[::1]x:80" loses only what follows the bracket's text, and "a:b:80" is cut at its
// last colon.
TEST(AddressRulesTest, RedirectHostLosesOnlyItsPort) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1:51201", "127.0.0.1"},
      {"server.example", "server.example"},
      {"server.example:8443", "server.example"},
      {"[::1]:51201", "[::1]"},
      {"[::1]", "[::1]"},
      {"[fe80::1%25eth0]:80", "[fe80::1%25eth0]"},
      {"[::1]x:80", "[::1]x"},
      {"[::1]x", "[::1]x"},
      {"a:b:80", "a:b"},
      {"", ""},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(HostWithoutPort(host), want) << host;
}

// Entries are compared exactly, so " 1.2" with its leading space is unknown. The empty list and
// the list of unknown entries allow the same versions but differ in kind.
TEST(TLSVersionsTest, ChoiceFromTheConfiguredList) {
  using K = TLSVersionChoice::Kind;
  struct Case {
    std::vector<std::string> entries;
    K kind;
    bool allow12, allow13;
    std::vector<std::string> unknown;
  } cases[] = {
      {{"1.2", "1.3"}, K::kBoth, true, true, {}},
      {{"1.3", "1.2"}, K::kBoth, true, true, {}},
      {{"1.2"}, K::kOnly12, true, false, {}},
      {{"1.2", "1.1"}, K::kOnly12, true, false, {"1.1"}},
      {{"1.3"}, K::kOnly13, false, true, {}},
      {{}, K::kOnly13, false, true, {}},
      {{"1.0", " 1.2"}, K::kDefault13, false, true, {"1.0", " 1.2"}},
  };
  for (const auto& c : cases) {
    auto v = ChooseTLSVersions(c.entries);
    EXPECT_EQ(v.kind, c.kind);
    EXPECT_EQ(v.allow12, c.allow12);
    EXPECT_EQ(v.allow13, c.allow13);
    EXPECT_EQ(v.unknown, c.unknown);
  }
}

TEST(PeerAddressesTest, EntriesAreDroppedOnlyByTheirOwnConnection) {
  GRPCPeerAddresses peers;
  peers.Register(7, 1, "127.0.0.1:5000");
  EXPECT_EQ(peers.LookupPeer("fd:7"), "127.0.0.1:5000");
  // Descriptor 7 is closed and at once reused by connection 2.
  peers.Register(7, 2, "[::1]:6000");
  // The late Erase of connection 1 names the right descriptor but the wrong connection, so the
  // entry of connection 2 must survive it.
  peers.Erase(7, 1);
  EXPECT_EQ(peers.LookupPeer("fd:7"), "[::1]:6000");
  peers.Erase(7, 2);
  EXPECT_EQ(peers.LookupPeer("fd:7"), std::nullopt);
  // A lookup needs the "fd:" prefix and a number that runs to the end of the text; an address or a
  // bare number finds nothing.
  for (const char* text : {"fd:", "fd:x", "fd:7x", "ipv4:127.0.0.1:5000", "7"})
    EXPECT_EQ(peers.LookupPeer(text), std::nullopt) << text;
}

// A connected pair of loopback TCP sockets: the client's end and the accepted end.
struct TCPPair {
  // The port is left at 0, so the kernel picks a free one and getsockname tells which. The kernel
  // completes the client's connect from the listen backlog, so one thread can connect first and
  // accept afterwards.
  TCPPair() {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(l, 1);
    socklen_t len = sizeof a;
    getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    client = kt::ConnectTCP("127.0.0.1", ntohs(a.sin_port));
    server = accept(l, nullptr, nullptr);
    close(l);
  }
  // An end set to -1 is skipped. A test that closes one itself must set it so, or this would close
  // whatever has taken over the number.
  ~TCPPair() {
    if (client >= 0) close(client);
    if (server >= 0) close(server);
  }
  void Send(std::string_view s) const { ASSERT_EQ(send(client, s.data(), s.size(), 0), ssize_t(s.size())); }
  int client = -1;
  int server = -1;
};

// A stop signal as a descriptor. Nothing here reads the eventfd, so once written it stays readable
// for every later use.
struct StopFd {
  StopFd() : fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~StopFd() { close(fd); }
  int fd;
};

// Runs the detection on a context of its own over a duplicate of the
// server's socket; a signal on `stop` cancels it, as closing the
// connection does.
listener_internal::SniffResult SniffFor(const TCPPair& p, int stop, bool tls, std::chrono::milliseconds first,
                                        std::chrono::milliseconds whole) {
  namespace asio = boost::asio;
  asio::io_context ioc;
  // The Asio socket closes its descriptor when it goes out of scope; the duplicate leaves p.server
  // open for the caller to inspect.
  asio::ip::tcp::socket sock(ioc, asio::ip::tcp::v4(), dup(p.server));
  asio::posix::stream_descriptor stopper(ioc, dup(stop));
  stopper.async_wait(asio::posix::stream_descriptor::wait_read, [&](boost::system::error_code ec) {
    // Without an error the wait ended because `stop` was signalled. The cancel below arrives here
    // with an error and must not touch the socket.
    if (!ec) sock.cancel();
  });
  auto now = std::chrono::steady_clock::now();
  listener_internal::SniffResult r;
  // `first` limits the wait for the first byte and `whole` the entire detection; both are counted
  // from the same moment.
  asio::co_spawn(ioc, listener_internal::Sniff(sock, tls, now + first, now + whole),
                 [&](std::exception_ptr, listener_internal::SniffResult got) {
                   r = std::move(got);
                   // The wait on `stop` is still pending when the detection ends by itself, and
                   // run() would not return while it is.
                   stopper.cancel();
                 });
  ioc.run();
  return r;
}

TEST(SniffTest, ClassifiesByTheFirstBytesWithoutConsumingThem) {
  StopFd stop;
  struct Case {
    std::string sent;
    bool tls_cycle;
    Sniffed kind;
  } cases[] = {
      {"GET / HTTP/1.1\r\n", false, Sniffed::kHTTP1},
      {"PUT /x HTTP/1.1\r\n", false, Sniffed::kHTTP1},
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", false, Sniffed::kHTTP2},
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", true, Sniffed::kHTTP2},
      {"\x16\x03\x01", true, Sniffed::kTLS},
      {"\x16\x03\x01", false, Sniffed::kHTTP1},  // TLS is never tried in a plain cycle
  };
  for (const auto& c : cases) {
    TCPPair p;
    p.Send(c.sent);
    auto r = SniffFor(p, stop.fd, c.tls_cycle, 5s, 5s);
    EXPECT_EQ(r.kind, c.kind) << lib::Quote(c.sent);
    char buf[64];
    // Every byte is still in the socket, so the detection only peeked and the protocol's own
    // server can read from the start. MSG_DONTWAIT makes a consumed byte show up as a failure
    // instead of a hang.
    EXPECT_EQ(recv(p.server, buf, sizeof buf, MSG_DONTWAIT), static_cast<ssize_t>(c.sent.size()));
  }
}

TEST(SniffTest, WaitsForAPrefaceSentInPieces) {
  StopFd stop;
  TCPPair p;
  std::thread slow([&] {
    std::string preface(kt::kHTTP2Preface);
    // The 24-byte preface goes out as four pieces of 5 bytes and one of 4, so the detection meets
    // several prefixes that are not yet decisive.
    for (std::size_t i = 0; i < preface.size(); i += 5) {
      std::this_thread::sleep_for(20ms);
      p.Send(preface.substr(i, 5));
    }
  });
  auto r = SniffFor(p, stop.fd, false, 10s, 10s);
  // Joined before the checks, while the pair that the thread writes to still exists.
  slow.join();
  EXPECT_EQ(r.kind, Sniffed::kHTTP2);
  // SO_RCVLOWAT is normally 1. A higher value left behind would keep the next owner of the socket
  // waiting although bytes have arrived.
  int lowat = 0;
  socklen_t len = sizeof lowat;
  getsockopt(p.server, SOL_SOCKET, SO_RCVLOWAT, &lowat, &len);
  EXPECT_EQ(lowat, 1);  // handed on as it came
}

TEST(SniffTest, FailuresSaySoAndWhetherTheFirstByteCame) {
  StopFd stop;
  {
    TCPPair p;
    // The client sends nothing, so the 200 ms limit for the first byte ends this long before the 5
    // s limit does.
    auto r = SniffFor(p, stop.fd, true, 200ms, 5s);
    EXPECT_EQ(r.kind, Sniffed::kFailed);
    EXPECT_FALSE(r.got_first_byte);
    EXPECT_EQ(r.error, "i/o timeout");
  }
  {
    TCPPair p;
    // Closing only the sending side gives the server an end of stream before any byte.
    shutdown(p.client, SHUT_WR);
    auto r = SniffFor(p, stop.fd, true, 5s, 5s);
    EXPECT_EQ(r.kind, Sniffed::kFailed);
    EXPECT_EQ(r.error, "EOF");
  }
  {
    TCPPair p;  // a client that stops in the middle of a preface
    p.Send("PRI * HTTP");
    // These ten bytes could still grow into the preface, so the end of stream arrives with nothing
    // decided and must not pass as HTTP/1.
    shutdown(p.client, SHUT_WR);
    auto r = SniffFor(p, stop.fd, false, 5s, 5s);
    EXPECT_EQ(r.kind, Sniffed::kFailed);
    EXPECT_TRUE(r.got_first_byte);
  }
  {
    TCPPair p;
    p.Send("PRI");
    // The first byte comes in time; here the limit on the whole detection, 300 ms, is the one that
    // runs out.
    auto r = SniffFor(p, stop.fd, false, 5s, 300ms);
    EXPECT_EQ(r.kind, Sniffed::kFailed);
    EXPECT_EQ(r.error, "i/o timeout");
  }
  {
    TCPPair p;
    std::uint64_t one = 1;
    // This case has to stay last: the eventfd is shared by the blocks and remains signalled from
    // here on.
    ASSERT_EQ(write(stop.fd, &one, sizeof one), 8);
    EXPECT_EQ(SniffFor(p, stop.fd, false, 5s, 5s).kind, Sniffed::kStopped);
  }
}

TEST(ListenSocketTest, BindsEachKindOfAddress) {
  int port = kt::FreePort();
  auto v4 = listener_internal::OpenListenSocket("127.0.0.1", port);
  ASSERT_TRUE(v4.ok()) << v4.error().message();
  EXPECT_EQ(v4->bound, lib::Sprintf("127.0.0.1:%d", port));
  // IPV6_V6ONLY: the IPv6 wildcard does not take the IPv4 port.
  auto v6 = listener_internal::OpenListenSocket("::", port);
  ASSERT_TRUE(v6.ok()) << v6.error().message();
  EXPECT_EQ(v6->bound, lib::Sprintf("[::]:%d", port));
  auto mapped = listener_internal::OpenListenSocket("::ffff:127.0.0.2", port);
  ASSERT_TRUE(mapped.ok()) << mapped.error().message();
  EXPECT_EQ(mapped->bound, lib::Sprintf("127.0.0.2:%d", port));
  EXPECT_EQ(mapped->listen_address, lib::Sprintf("[::ffff:127.0.0.2]:%d", port));
  // Port 0 lets the kernel choose, so whatever address "localhost" resolves to cannot collide with
  // the sockets above.
  auto named = listener_internal::OpenListenSocket("localhost", 0);
  ASSERT_TRUE(named.ok()) << named.error().message();
  EXPECT_EQ(named->network, Network::kTCP);

  // v4 is still listening on this address and port, so the bind must fail.
  auto taken = listener_internal::OpenListenSocket("127.0.0.1", port);
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().message(), lib::Sprintf("listen tcp4 127.0.0.1:%d: bind: Address already in use", port));
  auto unknown = listener_internal::OpenListenSocket("no-such-host.invalid", port);
  ASSERT_FALSE(unknown.ok());
  // Only the start is compared, since the resolver's own text after it differs between systems.
  EXPECT_THAT(unknown.error().message(), StartsWith(lib::Sprintf("listen tcp no-such-host.invalid:%d: lookup no-such-host.invalid: ", port)));
  for (auto* ls : {&*v4, &*v6, &*mapped, &*named}) close(ls->fd);
}

TEST(TrackerTest, CountsBytesOfOwnedSocketsWhenTheyEnd) {
  NetworkStats stats;
  // With an interval of an hour the periodic refresh plays no part, and the counts move only when
  // the test asks.
  listener_internal::ConnectionTracker tracker(&stats, 1h);
  TCPPair p;
  std::uint64_t id = tracker.Add(p.server);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(stats.GetSnapshot().ActiveConnections, 1);
  p.Send("hello server");
  ASSERT_EQ(send(p.server, "reply", 5, 0), 5);
  char buf[64];
  // This blocks until the client's data has arrived, so the Refresh below is sure to find the 12
  // bytes of "hello server".
  recv(p.server, buf, sizeof buf, 0);
  tracker.Refresh();
  auto mid = stats.GetSnapshot();
  EXPECT_EQ(mid.TotalBytesReceived, 12);
  EXPECT_EQ(mid.TotalBytesSent, 5);
  // The client closes first: its FIN is no byte of data.
  close(p.client);
  p.client = -1;
  // The FIN has to reach the server's socket before that is closed, or the test would not cover
  // its effect on the count.
  ASSERT_TRUE(kt::WaitClosed(p.server, 5s)) << "the client's FIN reaches the server's socket";
  close(p.server);
  p.server = -1;
  tracker.Finish(id);
  auto end = stats.GetSnapshot();
  EXPECT_EQ(end.TotalBytesReceived, 12);
  EXPECT_EQ(end.TotalBytesSent, 5);
  EXPECT_EQ(end.ActiveConnections, 0);
  tracker.Finish(id);  // a second end changes nothing
  EXPECT_EQ(stats.GetSnapshot().ActiveConnections, 0);
}

// The descriptors of this process that refer to the same socket as `fd`
// (other threads of the test program open and close descriptors of their
// own meanwhile, so the whole table is no measure).
int DescriptorsOf(int fd) {
  // Duplicates share device and inode, which tells them from other sockets. `fd` itself is
  // counted, so 1 means that no duplicate exists and 0 that `fd` is not open.
  struct stat want {};
  if (fstat(fd, &want) != 0) return 0;
  int n = 0;
  for (int other = 0; other < 4096; ++other) {
    struct stat st {};
    if (fstat(other, &st) == 0 && st.st_dev == want.st_dev && st.st_ino == want.st_ino) ++n;
  }
  return n;
}

// A socket we serve is read through its own descriptor; only the hand-over
// to gRPC takes a duplicate, to see when gRPC lets the socket go.
TEST(TrackerTest, OwnedSocketsTakeNoDescriptorUntilHandedOver) {
  NetworkStats stats;
  listener_internal::ConnectionTracker tracker(&stats, 1h);
  TCPPair p;
  ASSERT_EQ(DescriptorsOf(p.server), 1);
  std::uint64_t id = tracker.Add(p.server);
  EXPECT_EQ(DescriptorsOf(p.server), 1);
  p.Send("abc");
  // Arrival over loopback is not instant, so Refresh is repeated until the three bytes are seen.
  ASSERT_TRUE(testutil::WaitUntil([&] {
    tracker.Refresh();
    return stats.GetSnapshot().TotalBytesReceived == 3;
  }));
  tracker.Watch(id, p.server, [] {});
  EXPECT_EQ(DescriptorsOf(p.server), 2);
  // Finishing gives up the duplicate too; the count returns to 1, the test's own descriptor.
  tracker.Finish(id);
  EXPECT_EQ(DescriptorsOf(p.server), 1);
}

TEST(TrackerTest, CapsRefuseOverTheGlobalAndThePerAddressCount) {
  NetworkStats stats;
  listener_internal::ConnectionTracker tracker(&stats, 1h);
  using Refused = listener_internal::ConnectionTracker::Refused;
  const listener_internal::ConnectionTracker::Caps caps{3, 2};
  struct Case {
    std::string address;
    Refused refused;
    std::int64_t open;
    // An admitted connection says how many are open with it.
  } cases[] = {
      {"192.0.2.1", Refused::kNone, 1},       {"192.0.2.1", Refused::kNone, 2},
      {"192.0.2.1", Refused::kPerAddress, 2}, {"192.0.2.2", Refused::kNone, 3},
      {"192.0.2.3", Refused::kGlobal, 3},
  };
  std::vector<std::uint64_t> ids;
  for (const auto& c : cases) {
    // Only the counting matters here, so no real socket is passed.
    auto added = tracker.Admit(-1, c.address, caps);
    EXPECT_EQ(added.refused, c.refused) << c.address;
    EXPECT_EQ(added.open, c.open) << c.address;
    EXPECT_EQ(added.id != 0, c.refused == Refused::kNone);
    if (added.id != 0) ids.push_back(added.id);
  }
  EXPECT_EQ(stats.GetSnapshot().ActiveConnections, 3);
  // A closed connection makes room again, for its address too.
  tracker.Finish(ids.front());
  // After the Finish, 2 are open in all and 1 from this address, so both caps have room again.
  EXPECT_NE(tracker.Admit(-1, "192.0.2.1", caps).id, 0u);
}

TEST(TrackerTest, HandedOverSocketEndsWhenItsNewOwnerClosesItEvenWithoutShutdown) {
  NetworkStats stats;
  listener_internal::ConnectionTracker tracker(&stats, 20ms);
  TCPPair p;
  std::uint64_t id = tracker.Add(p.server);
  // Atomic because the callback runs on another thread while this one only waits for it.
  std::atomic<int> ended{0};
  tracker.Watch(id, p.server, [&] { ++ended; });
  p.Send("abc");
  // The owner closes its descriptor, and the number is reused at once.
  close(p.server);
  // socket() returns the lowest free number, normally the one just closed. A check by number would
  // find an open socket there and miss the end.
  int reused = socket(AF_INET, SOCK_STREAM, 0);
  p.server = -1;
  EXPECT_TRUE(testutil::WaitUntil([&] { return ended.load() != 0; }));
  EXPECT_EQ(ended.load(), 1);
  auto s = stats.GetSnapshot();
  EXPECT_EQ(s.ActiveConnections, 0);
  // The bytes count although no one read them from the socket.
  EXPECT_EQ(s.TotalBytesReceived, 3);
  EXPECT_EQ(tracker.size(), 0u);
  // Our duplicate was the last reference: the client sees the close.
  EXPECT_TRUE(kt::WaitClosed(p.client, 5s));
  close(reused);
}

TEST(TrackerTest, HandedOverSocketEndsAtItsShutdown) {
  NetworkStats stats;
  // The hour-long interval rules out the periodic look, so the end must be noticed from the
  // shutdown itself, with the descriptor still open.
  listener_internal::ConnectionTracker tracker(&stats, 1h);
  TCPPair p;
  std::uint64_t id = tracker.Add(p.server);
  std::atomic<int> ended{0};
  tracker.Watch(id, p.server, [&] { ++ended; });
  shutdown(p.server, SHUT_RDWR);
  EXPECT_TRUE(testutil::WaitUntil([&] { return ended.load() != 0; }));
  EXPECT_EQ(ended.load(), 1);
  EXPECT_EQ(stats.GetSnapshot().ActiveConnections, 0);
}

}  // namespace
}  // namespace kestova::server
