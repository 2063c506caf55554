// gRPC over TLS through the front door's relay: large messages, long
// transfers in each direction and in both at once, and clients that go away
// in the middle of a message.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "lib/format.h"
#include "server/core/transport/listener/testing/test_server.h"
#include "server/core/transport/listener/testing/testing.h"
#include "testutil/wait.h"

namespace kestova::server {
namespace {

using kestova::testing::EchoMessage;
using kestova::testing::TestServer;
using kestova::testing::TestServerOptions;
namespace kt = kestova::testing;

constexpr std::int64_t kMiB = 1 << 20;

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestServerOptions o;
    o.config.addresses = {"127.0.0.1"};
    o.config.port = kt::FreePort();
    o.config.certificates = {"srv"};
    o.config.shutdownTimeout = std::chrono::seconds(5);
    port_ = static_cast<int>(o.config.port);
    o.certificates = [this](const std::string&) -> lib::Result<std::optional<ServerCertificate>> {
      return std::optional<ServerCertificate>(ServerCertificate{certs_.certPEM, certs_.keyPEM});
    };
    srv_ = std::make_unique<TestServer>(std::move(o));
    ASSERT_TRUE(srv_->WaitListening(1));
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = certs_.caPEM;
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(20 << 20);
    args.SetMaxSendMessageSize(20 << 20);
    channel_ = grpc::CreateCustomChannel(lib::Sprintf("127.0.0.1:%d", port_), grpc::SslCredentials(tls), args);
    stub_ = kt::Echo::NewStub(channel_);
  }

  void TearDown() override {
    // The client's connection ends before the server stops, which would
    // otherwise wait for it.
    stub_.reset();
    channel_.reset();
    if (srv_) {
      EXPECT_TRUE(srv_->WaitActiveConnections(0));
    }
    srv_.reset();
  }

  static void Deadline(grpc::ClientContext& ctx) {
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  }

  kt::TestCertificates certs_ = kt::MakeTestCertificates();
  int port_ = 0;
  std::unique_ptr<TestServer> srv_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<kt::Echo::Stub> stub_;
};

TEST_F(RelayTest, MessagesUpTo20MiBPassBothWays) {
  // The limit counts the encoded message: its payload field adds 5 bytes.
  const struct {
    std::int64_t payload;
    bool ok;
  } cases[] = {{20 * kMiB - 16, true}, {20 * kMiB + 1, false}, {1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    grpc::ClientContext ctx;
    Deadline(ctx);
    EchoMessage req, reply;
    std::string payload(static_cast<std::size_t>(c.payload), '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = kt::TransferByte(static_cast<std::int64_t>(i));
    req.set_payload(payload);
    grpc::Status st = stub_->Unary(&ctx, req, &reply);
    EXPECT_EQ(st.ok(), c.ok) << st.error_message();
    if (c.ok) {
      EXPECT_TRUE(reply.payload() == payload);
    } else {
      EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    }
  }
}

// Message sizes that are no multiple of a TLS record, so that records and
// messages straddle each other and the socket writes end mid-record.
TEST_F(RelayTest, DownloadsArriveWholeAndInOrder) {
  const struct {
    std::int64_t bytes, chunk;
  } cases[] = {{64 * kMiB, kMiB + 7}, {3 * kMiB, 16 * 1024 - 3}, {100'000, 100}, {0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(lib::Sprintf("%d bytes in messages of %d", c.bytes, c.chunk));
    grpc::ClientContext ctx;
    Deadline(ctx);
    kt::Transfer req;
    req.set_bytes(c.bytes);
    req.set_chunk(c.chunk);
    auto reader = stub_->Download(&ctx, req);
    EchoMessage m;
    std::int64_t at = 0;
    bool in_order = true;
    while (reader->Read(&m)) {
      for (char b : m.payload()) in_order = in_order && b == kt::TransferByte(at++);
    }
    ASSERT_TRUE(reader->Finish().ok());
    EXPECT_EQ(at, c.bytes);
    EXPECT_TRUE(in_order);
  }
}

TEST_F(RelayTest, UploadsArriveWhole) {
  const struct {
    std::int64_t messages, size;
  } cases[] = {{48, kMiB + 3}, {2'000, 10}, {1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(lib::Sprintf("%d messages of %d bytes", c.messages, c.size));
    grpc::ClientContext ctx;
    Deadline(ctx);
    kt::Transfer reply;
    auto writer = stub_->Upload(&ctx, &reply);
    EchoMessage m;
    m.mutable_payload()->assign(static_cast<std::size_t>(c.size), 'u');
    for (std::int64_t i = 0; i < c.messages; ++i) ASSERT_TRUE(writer->Write(m));
    writer->WritesDone();
    ASSERT_TRUE(writer->Finish().ok());
    EXPECT_EQ(reply.bytes(), c.messages * c.size);
    EXPECT_EQ(reply.chunk(), c.messages);
  }
}

// The client writes while the echoes come back: more than the flow-control
// windows hold in flight, so the transfer ends only when both directions of
// the relay move at the same time.
TEST_F(RelayTest, BothDirectionsMoveAtOnce) {
  constexpr int kMessages = 64;
  grpc::ClientContext ctx;
  Deadline(ctx);
  auto stream = stub_->Bidi(&ctx);
  auto message = [](int i) {
    EchoMessage m;
    m.set_text(std::to_string(i));
    m.mutable_payload()->assign(static_cast<std::size_t>(kMiB) + static_cast<std::size_t>(i), static_cast<char>(i));
    return m;
  };
  std::atomic<bool> written{true};
  std::thread writer([&] {
    for (int i = 0; i < kMessages && written; ++i) written = stream->Write(message(i));
    stream->WritesDone();
  });
  int got = 0;
  bool same = true;
  for (EchoMessage back; stream->Read(&back); ++got) {
    const EchoMessage want = message(got);
    same = same && back.text() == want.text() && back.payload() == want.payload();
  }
  writer.join();
  EXPECT_TRUE(written);
  EXPECT_EQ(got, kMessages);
  EXPECT_TRUE(same);
  EXPECT_TRUE(stream->Finish().ok());
}

// One HPACK header field, a literal without indexing and without Huffman
// coding (names and values under 127 bytes).
std::string Literal(std::string_view name, std::string_view value) {
  std::string out(1, '\0');
  out += static_cast<char>(name.size());
  out += name;
  out += static_cast<char>(value.size());
  out += value;
  return out;
}

std::string FrameHeader(std::uint32_t length, std::uint8_t type, std::uint8_t flags, std::uint32_t stream) {
  std::string h;
  for (int shift : {16, 8, 0}) h += static_cast<char>((length >> shift) & 0xff);
  h += static_cast<char>(type);
  h += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) h += static_cast<char>((stream >> shift) & 0xff);
  return h;
}

// A client that goes away with a message half sent: the call ends on the
// server, the connection is counted out and the port serves the next one.
TEST_F(RelayTest, ClientGoneMidMessageEndsTheCallAndTheConnection) {
  std::atomic<int> calls{0};
  srv_->echo().SetOnCall([&](grpc::ServerContext*) { ++calls; });
  ASSERT_TRUE(srv_->WaitActiveConnections(0));
  for (bool with_close_notify : {true, false}) {
    SCOPED_TRACE(with_close_notify ? "close_notify" : "socket closed");
    const int before = calls.load();
    kt::TLSClient::Options opts;
    opts.alpn = {"h2"};
    std::string err;
    auto c = kt::TLSClient::Connect("127.0.0.1", port_, opts, &err);
    ASSERT_NE(c, nullptr) << err;
    constexpr std::uint8_t kHeaders = 1, kData = 0, kEndHeaders = 4;
    const std::string fields = Literal(":method", "POST") + Literal(":scheme", "https") +
                               Literal(":path", "/kestova.testing.Echo/Upload") + Literal(":authority", "x") +
                               Literal("content-type", "application/grpc") + Literal("te", "trailers");
    // A gRPC message that declares 64 KiB and brings 1,000 bytes of it.
    std::string grpc_message(5, '\0');
    grpc_message[2] = 1;  // 0x00010000 bytes
    grpc_message += std::string(1000, 'm');
    ASSERT_TRUE(c->Write(std::string(kt::kHTTP2Preface) + kt::EncodeFrame(kt::kFrameSettings, 0, 0, "") +
                         FrameHeader(static_cast<std::uint32_t>(fields.size()), kHeaders, kEndHeaders, 1) + fields +
                         FrameHeader(static_cast<std::uint32_t>(grpc_message.size()), kData, 0, 1) + grpc_message));
    ASSERT_TRUE(testutil::WaitUntil([&] { return calls.load() == before + 1; }));
    if (with_close_notify) c->Shutdown();
    c.reset();
    EXPECT_TRUE(srv_->WaitActiveConnections(0));
  }
  grpc::ClientContext ctx;
  Deadline(ctx);
  EchoMessage req, reply;
  req.set_text("after");
  ASSERT_TRUE(stub_->Unary(&ctx, req, &reply).ok());
  EXPECT_EQ(reply.text(), "after");
}

}  // namespace
}  // namespace kestova::server
