// The channel arguments of the workstations' channels, as a benchmark gets them too.
#include "grpcclient/grpcclient.h"

#include <gtest/gtest.h>
#include <grpc/grpc.h>
#include <grpcpp/support/channel_arguments.h>

#include <map>
#include <string>

namespace kestova::grpcclient {
namespace {

// The integer arguments that args carries, by name.
std::map<std::string, int> Ints(const grpc::ChannelArguments& args) {
  // SetChannelArgs only points c at storage that args owns, so nothing is freed here and c must
  // not outlive args.
  grpc_channel_args c{};
  args.SetChannelArgs(&c);
  std::map<std::string, int> out;
  for (std::size_t i = 0; i < c.num_args; ++i) {
    // The value is a union, so it is read as an integer only after the type check; string and
    // pointer arguments are left out. A key set twice would keep its last value.
    if (c.args[i].type == GRPC_ARG_INTEGER) out[c.args[i].key] = c.args[i].value.integer;
  }
  return out;
}

TEST(ApplyTransportSettings, SetsWhatTheChannelUses) {
  struct Case {
    const char* name;
    int receive, send;
    std::map<std::string, int> want;  // -1: not set
  };
  const Case cases[] = {
      {"gRPC's limits", 0, 0,
       {{GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH, -1},
        {GRPC_ARG_MAX_SEND_MESSAGE_LENGTH, -1},
        {GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, -1}}},
      // A whole message of the limit fits the stream's window.
      {"the desktop's limits", 20 << 20, 20 << 20,
       {{GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH, 20 << 20},
        {GRPC_ARG_MAX_SEND_MESSAGE_LENGTH, 20 << 20},
        {GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 20 << 20}}},
      {"receive only", 8 << 20, 0,
       {{GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH, 8 << 20},
        {GRPC_ARG_MAX_SEND_MESSAGE_LENGTH, -1},
        {GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 8 << 20}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelOptions o;
    // Both times differ from the defaults of 10 s and 60 s, so settings that ignored the options
    // would fail below; 7 s must arrive as 7000 ms.
    o.KeepaliveTime = std::chrono::seconds(7);
    o.KeepaliveTimeout = std::chrono::seconds(30);
    o.MaxReceiveMessageBytes = c.receive;
    o.MaxSendMessageBytes = c.send;
    grpc::ChannelArguments args;
    ApplyTransportSettings(args, o);
    const std::map<std::string, int> got = Ints(args);
    EXPECT_EQ(got.at(GRPC_ARG_KEEPALIVE_TIME_MS), 7000);
    EXPECT_EQ(got.at(GRPC_ARG_KEEPALIVE_TIMEOUT_MS), 30000);
    EXPECT_EQ(got.at(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS), 1);
    EXPECT_EQ(got.at(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA), 0);
    for (const auto& [key, value] : c.want) {
      // The key must be absent here, not present with -1, which gRPC itself reads as "no limit".
      if (value < 0) {
        EXPECT_EQ(got.count(key), 0u) << key;
      } else {
        // Asserting first ends the test with the key's name, where at() on a missing key would
        // throw.
        ASSERT_EQ(got.count(key), 1u) << key;
        EXPECT_EQ(got.at(key), value) << key;
      }
    }
  }
}

}  // namespace
}  // namespace kestova::grpcclient
