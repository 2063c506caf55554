// The ports that tests pick for their servers.
#include "testutil/port.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace kestova::testutil {
namespace {

int Socket(int type) {
  const int fd = ::socket(AF_INET, type, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  return fd;
}

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

// A server that had a connection on the port and closed it first, which
// leaves that connection in TIME_WAIT for a minute.
bool LeaveTimeWait(int port) {
  const int srv = Socket(SOCK_STREAM);
  sockaddr_in a = Loopback(port);
  if (::bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(srv, 1) != 0) return false;
  const int cli = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(cli, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  const int conn = ::accept(srv, nullptr, nullptr);
  ::close(conn);  // the server's side closes first
  char c;
  const bool closed = ::read(cli, &c, 1) == 0;
  ::close(cli);
  ::close(srv);
  return closed;
}

TEST(FreePortTest, APortIsFreeOnlyWhileNothingHoldsIt) {
  const int port = FreePort();
  ASSERT_GT(port, 0);
  EXPECT_TRUE(PortFree(port));
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    SCOPED_TRACE(type == SOCK_STREAM ? "tcp" : "udp");
    const int fd = Socket(type);
    sockaddr_in a = Loopback(port);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_FALSE(PortFree(port));
    ::close(fd);
    EXPECT_TRUE(PortFree(port));
  }
  // A server that bound with SO_REUSEADDR could take it again, but one
  // without (a test standing for another program on the port) could not.
  ASSERT_TRUE(LeaveTimeWait(port));
  EXPECT_FALSE(PortFree(port));
}

TEST(FreePortTest, APortIsHandedOutOncePerProcess) {
  const int a = FreePort(), b = FreePort();
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace kestova::testutil
