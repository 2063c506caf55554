/*
 * Checks how a caller's metadata turns into the ids the server works with, from the raw key-value
 * list through building and parsing composite ids to the connection key and the authorization id.
 * Tables of inputs and wanted results drive the cases with many variants. Smaller tests cover the
 * log names of status codes, the pick of the default group and the cancelling of a device's
 * transactions, where lambdas supply the operations and a captured logger lets the log text be
 * compared.
 */
#include "server/devicelink/identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil/testutil.h"

namespace kestova::server {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

TEST(StatusCodeName, LogForms) {
  EXPECT_EQ(StatusCodeName(StatusCode::kOK), "OK");
  EXPECT_EQ(StatusCodeName(StatusCode::kCanceled), "Canceled");
  EXPECT_EQ(StatusCodeName(StatusCode::kNotFound), "NotFound");
  EXPECT_EQ(StatusCodeName(StatusCode::kUnimplemented), "Unimplemented");
  EXPECT_EQ(StatusCodeName(StatusCode::kUnauthenticated), "Unauthenticated");
  // gRPC's own codes run from 0 to 16, so 17 and -1 sit just outside either end and come out as a
  // number instead of a name.
  EXPECT_EQ(StatusCodeName(17), "Code(17)");
  EXPECT_EQ(StatusCodeName(-1), "Code(-1)");
}

TEST(ExtractMetadata, FirstValueOfEachKeyUnchanged) {
  // The repeated x-device-id and the later X-Class must both lose: " W1 " wins over "W2", and
  // "DESKTOP" stays although "DRIVER" follows.
  CallMetadata md{{"x-device-id", " W1 "},  {"x-device-id", "W2"},       {"x-class", "DESKTOP"},
                  {"x-hostname", "PC1"},    {"x-device-type", "DESKTOP"}, {"x-app-name", "Kestova-Desktop"},
                  {"x-app-version", "1.0.0"}, {"user-agent", "grpc-c++/1.51.1"}, {"x-group-request", ""},
                  {"X-Class", "DRIVER"},    {"content-type", "application/grpc"}};
  grpcMetadata m = extractMetadataFromContext(md);
  EXPECT_EQ(m.DeviceID, " W1 ");  // blanks kept: such an id names another record
  EXPECT_EQ(m.Class, "DESKTOP");
  EXPECT_EQ(m.Hostname, "PC1");
  EXPECT_EQ(m.DeviceType, "DESKTOP");
  EXPECT_EQ(m.AppName, "Kestova-Desktop");
  EXPECT_EQ(m.AppVersion, "1.0.0");
  EXPECT_EQ(m.UserAgent, "grpc-c++/1.51.1");
  EXPECT_EQ(m.GroupRequest, "");

  // Empty metadata is no error at this stage. It gives a default record, and
  // compositeDeviceIDFromContext later turns an empty id or type into a failure.
  EXPECT_EQ(extractMetadataFromContext({}), grpcMetadata{});
}

TEST(CompositeDeviceID, Build) {
  // The type is matched exactly, so "driver" in lower case gets the bare id. The client name
  // counts only for TERMINAL_SERVER and only when it is not empty. An empty id stays empty
  // whatever the type, so a bare ":DRIVER" or "/PC07" is never built from it.
  struct Case {
    std::string id, type, client, want;
  } cases[] = {
      {"A1B2", "DRIVER", "PC07", "A1B2:DRIVER"},
      {"A1B2", "DRIVER", "", "A1B2:DRIVER"},
      {"A1B2", "TERMINAL_SERVER", "PC07", "A1B2/PC07"},
      {"A1B2", "TERMINAL_SERVER", "", "A1B2"},
      {"A1B2", "DESKTOP", "PC07", "A1B2"},
      {"A1B2", "driver", "", "A1B2"},
      {"A1B2", "", "", "A1B2"},
      {"", "DRIVER", "PC07", ""},
      {"", "TERMINAL_SERVER", "PC07", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BuildCompositeDeviceID(c.id, c.type, c.client), c.want) << c.id << " " << c.type << " " << c.client;
}

TEST(CompositeDeviceID, Parse) {
  // The ":DRIVER" suffix is tested before the slash, so "A1B2/PC07:DRIVER" keeps "A1B2/PC07" as
  // its id. Otherwise the first slash splits, which leaves "PC07/X" as one client name, but a
  // slash at the very start does not split. Parsing does not undo every build: a terminal server
  // without a client builds to "A1B2", which parses back as DESKTOP.
  struct Case {
    std::string in;
    CompositeDeviceID want;
  } cases[] = {
      {"A1B2/PC07:DRIVER", {"A1B2/PC07", "DRIVER", ""}},
      {"A1B2:DRIVER", {"A1B2", "DRIVER", ""}},
      {":DRIVER", {"", "DRIVER", ""}},
      {"DRIVER", {"DRIVER", "DESKTOP", ""}},
      {"A1B2/PC07", {"A1B2", "TERMINAL_SERVER", "PC07"}},
      {"A1B2/", {"A1B2", "TERMINAL_SERVER", ""}},
      {"A1B2/PC07/X", {"A1B2", "TERMINAL_SERVER", "PC07/X"}},
      {"/PC07", {"/PC07", "DESKTOP", ""}},
      {"A1B2", {"A1B2", "DESKTOP", ""}},
      {"", {"", "", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseCompositeDeviceID(c.in), c.want) << c.in;
  // The driver of a desktop is found through the id part of its composite id.
  EXPECT_EQ(ParseCompositeDeviceID("A1B2/PC07").ID + std::string(kDriverSuffix), "A1B2:DRIVER");
}

TEST(CompositeDeviceID, FromContext) {
  auto log = testutil::CapturedLogger::New();
  // Class is DRIVER in each call, so a result without the suffix shows that DeviceType alone
  // decides.
  auto idOf = [&](std::string deviceID, std::string type) {
    grpcMetadata md;
    md.DeviceID = std::move(deviceID);
    md.DeviceType = std::move(type);
    md.Class = "DRIVER";  // not consulted
    return compositeDeviceIDFromContext(md, "Desktop-GetConfig", log.logger.get());
  };
  EXPECT_EQ(*idOf("A1B2/PC07", "TERMINAL_SERVER"), "A1B2/PC07");
  // The incoming id may already carry a client part. A desktop loses it, while the terminal server
  // above keeps it.
  EXPECT_EQ(*idOf("A1B2/PC07", "DESKTOP"), "A1B2");
  EXPECT_EQ(*idOf("A1B2", "DRIVER"), "A1B2:DRIVER");
  EXPECT_EQ(*idOf("/PC07", "TERMINAL_SERVER"), "/PC07");

  // With both fields empty the id is reported, so it has to be checked before the type.
  auto both = idOf("", "");
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.status(), CallStatus::Error(StatusCode::kInvalidArgument, "DeviceID not found in metadata"));
  EXPECT_THAT(log.text(), HasSubstr("compositeDeviceIDFromContext: missing hardware ID"));
  EXPECT_THAT(log.text(), HasSubstr("action=Desktop-GetConfig"));

  auto noType = idOf("A1B2", "");
  EXPECT_EQ(noType.status(), CallStatus::Error(StatusCode::kInvalidArgument, "DeviceType not found in metadata"));
  EXPECT_THAT(log.text(), HasSubstr("compositeDeviceIDFromContext: missing device type"));
}

TEST(CompositeDeviceID, ConnectionKeyAndAuthorization) {
  // The key depends on the class alone: DRIVER adds the suffix even when the type is empty, and
  // other classes keep the id as sent. The authorization id also looks at the type once the class
  // is DESKTOP: "Computer" keeps "/CLIENT7", "LAPTOP" drops it. A class in lower case still gets a
  // key but an empty authorization id.
  struct Case {
    std::string id, cls, type, key, composite;
  } cases[] = {
      {"W1", "DRIVER", "DRIVER", "W1:DRIVER", "W1:DRIVER"},
      {"W1", "DRIVER", "", "W1:DRIVER", "W1:DRIVER"},
      {"W1", "DESKTOP", "DESKTOP", "W1", "W1"},
      {"W1/CLIENT7", "DESKTOP", "DESKTOP", "W1/CLIENT7", "W1/CLIENT7"},
      {"W1/CLIENT7", "DESKTOP", "Computer", "W1/CLIENT7", "W1/CLIENT7"},
      {"W1/CLIENT7", "DESKTOP", "TERMINAL_SERVER", "W1/CLIENT7", "W1/CLIENT7"},
      {"W1/CLIENT7", "DESKTOP", "LAPTOP", "W1/CLIENT7", "W1"},
      {"/CLIENT7", "DESKTOP", "DESKTOP", "/CLIENT7", "/CLIENT7"},
      {"W1", "desktop", "DESKTOP", "W1", ""},
  };
  for (const auto& c : cases) {
    grpcMetadata md;
    md.DeviceID = c.id;
    md.Class = c.cls;
    md.DeviceType = c.type;
    EXPECT_EQ(ConnectionKey(md), c.key) << c.id << " " << c.cls << " " << c.type;
    EXPECT_EQ(AuthorizationCompositeDeviceID(md), c.composite) << c.id << " " << c.cls << " " << c.type;
  }
}

TEST(DefaultGroup, FirstGroupNamedExactlyDefault) {
  // A config without groups gives an empty uuid, not an error.
  tConfig cfg;
  EXPECT_EQ(getDefaultGroupUUID(cfg), "");
  tConfigGroup a, b, c;
  a.uuid = "a";
  a.name = "default";
  b.uuid = "b";
  b.name = "Default";
  c.uuid = "c";
  c.name = "Default";
  cfg.groups = {a, b, c};
  EXPECT_EQ(getDefaultGroupUUID(cfg), "b");
  // With only "default" left there is no fallback to the first group.
  cfg.groups = {a};
  EXPECT_EQ(getDefaultGroupUUID(cfg), "");
}

// The operations are templated on the transaction type, so a struct with just an id is enough.
struct FakeTx {
  std::string id;
};

TEST(CancelDeviceTransactions, SavesEachCancelledOneAndLogsOnlyWhenAny) {
  auto log = testutil::CapturedLogger::New();
  std::vector<std::string> asked, saved;
  std::vector<FakeTx> toCancel = {{"t1"}, {"t2"}};
  DeviceTransactionOps<FakeTx> ops;
  // The exchange hands the list out once and leaves it empty, so the second cancel below finds
  // nothing open without any change to the operations.
  ops.CancelByDevice = [&](std::string_view dev, std::string_view host, std::string_view reason) {
    asked.push_back(std::string(dev) + "|" + std::string(host) + "|" + std::string(reason));
    return std::exchange(toCancel, {});
  };
  ops.Save = [&](const FakeTx& tx, std::string_view label) { saved.push_back(tx.id + "|" + std::string(label)); };

  EXPECT_EQ(cancelAllActiveTransactionsForDevice(ops, log.logger.get(), "W1", "PC1", "New transaction initiated"), 2u);
  EXPECT_THAT(asked, ElementsAre("W1|PC1|New transaction initiated"));
  EXPECT_THAT(saved, ElementsAre("t1|CancelByDevice", "t2|CancelByDevice"));
  EXPECT_THAT(log.text(), HasSubstr("Canceled 2 transaction(s) for device W1 (reason: New transaction initiated)"));

  // Nothing open: 0, no save, no log line.
  auto quiet = testutil::CapturedLogger::New();
  EXPECT_EQ(cancelAllActiveTransactionsForDevice(ops, quiet.logger.get(), "W1", "", "x"), 0u);
  // Still the two entries of the first call.
  EXPECT_THAT(saved, ::testing::SizeIs(2));
  EXPECT_THAT(quiet.text(), IsEmpty());

  // Without a processor the transactions are still cancelled and counted.
  toCancel = {{"t3"}};
  ops.Save = nullptr;
  EXPECT_EQ(cancelAllActiveTransactionsForDevice(ops, quiet.logger.get(), "W1", "", "x"), 1u);
  EXPECT_THAT(quiet.text(), Not(IsEmpty()));
}

}  // namespace
}  // namespace kestova::server
