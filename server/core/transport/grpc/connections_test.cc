/*
 * Checks the table through its public methods: how a listed entry looks as JSON, and which entry
 * is cancelled or removed when two share a key. The entries carry real cancellable contexts, so
 * the tests see a cancellation through Done.
 */
#include "server/core/transport/grpc/connections.h"

#include <gtest/gtest.h>

#include "lib/record.h"

namespace kestova::server {
namespace {

GRPCConnectionInfoPtr Entry(const std::string& key) {
  auto e = std::make_shared<GRPCConnectionInfo>();
  e->ConnectionID = key;
  auto [ctx, cancel] = lib::WithCancel(lib::Background());
  e->ctx = ctx;
  e->cancelFunc = cancel;
  return e;
}

TEST(GRPCConnectionsTest, EntriesAreListedUnderTheirJSONNamesWithoutContextOrQueue) {
  GRPCConnections conns;
  auto e = Entry("W1:DRIVER");
  e->RemoteAddr = "10.0.0.7:50412";
  // The last argument is nanoseconds, so 500000000 shows as .5 in the JSON; the +01:00 expected
  // there needs a local zone one hour ahead of UTC on that date.
  e->StartTime = lib::Time::DateLocal(2026, 3, 2, 9, 30, 0, 500000000);
  e->LastActivity = lib::Time::DateLocal(2026, 3, 2, 9, 31);
  e->RequestCount = 3;
  e->UserAgent = "grpc-c++/1.51.1";
  conns.Replace(e);
  auto rows = conns.Snapshot();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ctx, nullptr);
  auto text = lib::ToJSON(rows[0]);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"connectionId":"W1:DRIVER","remoteAddr":"10.0.0.7:50412","startTime":"2026-03-02T09:30:00.5+01:00",)"
            R"("lastActivity":"2026-03-02T09:31:00+01:00","requestCount":3,"currentMethod":"",)"
            R"("userAgent":"grpc-c++/1.51.1"})");
  // Without an identity the accessors give empty values.
  EXPECT_EQ(rows[0].DeviceID(), "");
  EXPECT_TRUE(rows[0].Metadata().empty());
}

TEST(GRPCConnectionsTest, OnlyTheEntryItselfIsRemovedAndReplacementsCancelTheOldOne) {
  GRPCConnections conns;
  auto first = Entry("W1");
  conns.Replace(first);
  auto second = Entry("W1");
  conns.Replace(second);
  EXPECT_TRUE(first->ctx->Done());
  EXPECT_FALSE(second->ctx->Done());
  // W1 now holds `second`, so the address of `first` no longer matches and nothing is removed or
  // cancelled.
  EXPECT_FALSE(conns.RemoveIfSame("W1", first.get()));
  EXPECT_EQ(conns.Get("W1"), second);
  EXPECT_TRUE(conns.RemoveIfSame("W1", second.get()));
  EXPECT_TRUE(second->ctx->Done());
  EXPECT_EQ(conns.Size(), 0u);
}

}  // namespace
}  // namespace kestova::server
