// A small DesktopDriver server on loopback for the driver's link tests: it
// answers GetConfig with a set reply, keeps the Events streams it accepts,
// pushes messages into them when told, records what the driver writes, and
// can refuse streams or stay silent. With a certificate it serves TLS.
//
//   testing::FakeDriverServer server;
//   server.SetConfig(R"({"inputMrz": {"desko": {"enabled": true}}})", "2026-03-02T09:30:00Z");
//   link.Init({.ServerURL = server.URL(), ...});
//   ASSERT_TRUE(server.WaitForOpens(1));
//   server.Push(R"({"Message": "QR-SHOW", "QRCode": "abc"})");
#pragma once

#include <string>
#include <utility>

#include "proto/testing/fake_events_server.h"

namespace kestova::driver::testing {

class FakeDriverServer final : public proto::testing::FakeEventsServer<proto::UnimplementedDesktopDriverServer> {
 public:
  FakeDriverServer() : FakeDriverServer(Options{}) {}
  explicit FakeDriverServer(Options o) : FakeEventsServer(std::move(o)) { Serve(); }
  ~FakeDriverServer() override { Shutdown(); }

  void SetConfig(std::string json, std::string modifiedAt) {
    std::lock_guard g(mu_);
    configJSON_ = std::move(json);
    modifiedAt_ = std::move(modifiedAt);
  }
  int deviceUpdates() const {
    std::lock_guard g(mu_);
    return deviceUpdates_;
  }

  grpc::Status GetConfig(const proto::NoCaller&, grpc::ServerContextBase* ctx, const ::Empty*,
                         ::DesktopConfigResponse* reply) override {
    std::lock_guard g(mu_);
    Record(ctx);
    ++getConfigs_;
    reply->set_configjson(configJSON_);
    reply->set_groupconfigmodifiedat(modifiedAt_);
    return grpc::Status::OK;
  }
  grpc::Status UpdateConnectedDevices(const proto::NoCaller&, grpc::ServerContextBase* ctx,
                                      const ::UpdateConnectedDevicesRequest*, ::Empty*) override {
    std::lock_guard g(mu_);
    Record(ctx);
    ++deviceUpdates_;
    return grpc::Status::OK;
  }
  grpc::Status SendMRZData(const proto::NoCaller&, grpc::ServerContextBase* ctx, const ::MRZDataRequest*,
                           ::Empty*) override {
    std::lock_guard g(mu_);
    Record(ctx);
    return grpc::Status::OK;
  }
  grpc::Status SendStatusMessage(const proto::NoCaller&, grpc::ServerContextBase* ctx,
                                 const ::DriverStatusMessageRequest*, ::Empty*) override {
    std::lock_guard g(mu_);
    Record(ctx);
    return grpc::Status::OK;
  }

 private:
  std::string configJSON_ = "{}";  // guarded by mu_
  std::string modifiedAt_;         // guarded by mu_
  int deviceUpdates_ = 0;          // guarded by mu_
};

}  // namespace kestova::driver::testing
