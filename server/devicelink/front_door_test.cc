// The device link behind the server's one port: the clients connect with
// TLS credentials to the serve loop, which terminates TLS and hands each
// connection to the gRPC server, as the program serves them.
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "lib/format.h"
#include "lib/json.h"
#include "server/core/transport/grpc/connections.h"
#include "server/core/transport/listener/testing/test_server.h"
#include "server/devicelink/device_record.h"
#include "server/devicelink/registry.h"
#include "server/devicelink/testing/harness.h"
#include "server/transactions/store.h"

namespace kestova::server {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using testing::Client;
using testing::DeviceLinkHarness;

constexpr const char* kGroup = "0b6f2d3a-1c4e-4f5a-8b7c-9d0e1f2a3b4c";
constexpr const char* kDataset = "0b7d6a1c-0000-4000-8000-0000000000aa";

std::string Config() {
  return lib::Sprintf(R"({"groups": [{"uuid": "%s", "name": "Default", "dataSourceEnabled": ["MRZ"],
    "datasourceMrz": {"quendra": true, "defaultDataSet": "%s", "datasets": [
      {"uuid": "%s", "name": "Pas", "enabled": true, "fields": {"familyName": 1}}]}}]})",
                      kGroup, kDataset, kDataset);
}

json::Value Parse(const std::string& text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}
std::string Str(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  return m != nullptr && m->is_string() ? m->as_string() : "<none>";
}
std::string Type(const std::string& event) { return Str(Parse(event), "Message"); }

constexpr const char* kClientAddress = "^127\\.0\\.0\\.1:[0-9]+$";

TEST(DeviceLinkFrontDoorTest, RegistrationHeartbeatAndAnMRZReadToConfirmOverTLS) {
  DeviceLinkHarness h({.configJSON = Config(), .frontDoor = true});
  ASSERT_NE(h.frontDoor(), nullptr);
  const int port = h.frontDoor()->port();
  ASSERT_GT(port, 0);
  // The listener is counted before its line is written: wait for the line.
  EXPECT_TRUE(h.WaitForLog(lib::Sprintf("Server listening on address 127.0.0.1:%d (tcp4, TLS=true)", port))) << h.AppLog();

  // Registration by the desktop's Events stream, which opens with a
  // heartbeat. The front door's table of adopted connections gives the
  // chain, and so the handler, the client's own address.
  Client desktop = h.Desktop("W1", "pc1");
  auto desktopEvents = desktop.OpenEvents();
  ASSERT_EQ(Type(desktopEvents->Next()), "HEARTBEAT");
  auto w1 = h.devices().GetDevice("W1");
  ASSERT_TRUE(w1.ok());
  EXPECT_EQ(w1->Type, "DESKTOP");
  EXPECT_EQ(w1->Group, kGroup);
  EXPECT_THAT(w1->RemoteAddr, ContainsRegex(kClientAddress));
  GRPCConnectionInfoPtr entry = h.connections().Get("W1");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->RemoteAddr, w1->RemoteAddr);
  EXPECT_THAT(h.AppLog(), HasSubstr("Events stream: DeviceID=W1, Hostname=pc1, Type=DESKTOP, App=Kestova-Desktop "
                                    "1.0.0, RemoteAddr=" + w1->RemoteAddr));
  ASSERT_TRUE(desktopEvents->Send(R"({"Message":"HEARTBEAT"})"));
  EXPECT_TRUE(h.WaitForLog("Events stream: received heartbeat ack from W1"));

  Client driver = h.Driver("W1", "pc1");
  auto driverEvents = driver.OpenEvents(/*driver=*/true);
  ASSERT_EQ(Type(driverEvents->Next()), "HEARTBEAT");
  auto drv = h.devices().GetDevice("W1:DRIVER");
  ASSERT_TRUE(drv.ok());
  EXPECT_EQ(drv->ParentDeviceID, "W1");
  EXPECT_THAT(drv->RemoteAddr, ContainsRegex(kClientAddress));

  // The desktop starts an MRZ transaction; the driver's read fills it and
  // the engine brings it to the operator's confirmation.
  ::StartOnlineTransactionResponse started;
  {
    grpc::ClientContext ctx;
    desktop.Apply(ctx);
    ::StartOnlineTransactionRequest req;
    req.set_datasetuuid(kDataset);
    grpc::Status st = desktop.desktop().StartOnlineTransaction(&ctx, req, &started);
    ASSERT_TRUE(st.ok()) << st.error_message();
  }
  const std::string id = Str(Parse(started.transactionjson()), "transactionId");
  EXPECT_EQ(Type(desktopEvents->NextEvent()), "TRANSACTION-START");
  EXPECT_EQ(Type(desktopEvents->NextEvent()), "TRANSACTION-MESSAGE");
  {
    grpc::Status st = driver.SendMRZ();
    ASSERT_TRUE(st.ok()) << st.error_message();
  }
  EXPECT_EQ(Type(desktopEvents->NextEvent()), "TRANSACTION-MESSAGE");
  EXPECT_EQ(Type(desktopEvents->NextEvent()), "TRANSACTION-CONFIRM");
  TransactionPtr tx = h.store().Get(id);
  ASSERT_NE(tx, nullptr);
  EXPECT_EQ(h.store().Snapshot(tx).TransactionInfo.Status, "CONFIRM");

  ::DocumentConfirmResponse confirm;
  {
    grpc::ClientContext ctx;
    desktop.Apply(ctx);
    grpc::Status st = desktop.desktop().GetTransactionConfirm(&ctx, ::Empty(), &confirm);
    ASSERT_TRUE(st.ok()) << st.error_message();
  }
  EXPECT_EQ(confirm.error(), "");
  json::Value view = Parse(confirm.confirmdatajson());
  EXPECT_EQ(Str(*view.Find("transaction"), "id"), id);
  EXPECT_EQ(Str(*view.Find("personalData"), "surname"), "ERIKSSON");

  // The port speaks TLS only: a client in clear text is not served.
  auto plain = ::Desktop::NewStub(
      grpc::CreateChannel(lib::Sprintf("127.0.0.1:%d", port), grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  desktop.Apply(ctx);
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  ::DesktopConfigResponse reply;
  EXPECT_EQ(plain->GetConfig(&ctx, ::Empty(), &reply).error_code(), grpc::StatusCode::UNAVAILABLE);
}

}  // namespace
}  // namespace kestova::server
