// A small Desktop server on loopback for the desktop's link tests: it
// answers GetConfig and the transaction calls with set replies (or fails
// them), keeps the Events streams it accepts, pushes messages into them when
// told, records what the desktop writes and the metadata of its calls, and
// can refuse streams or stay silent.
//
//   testing::FakeDesktopServer server;
//   server.SetConfig(R"({"groupName": "Front desk"})");
//   app.config.Replace({.ServerURL = server.URL()});
//   link.grpcInit();
//   ASSERT_TRUE(server.WaitForOpens(1));
//   server.Push(R"({"Message": "TRANSACTION-CONFIRM"})");
#pragma once

#include <map>
#include <string>
#include <utility>

#include "proto/testing/fake_events_server.h"

namespace kestova::desktop::testing {

class FakeDesktopServer final : public proto::testing::FakeEventsServer<proto::UnimplementedDesktopServer> {
 public:
  FakeDesktopServer() : FakeDesktopServer(Options{}) {}
  explicit FakeDesktopServer(Options o) : FakeEventsServer(std::move(o)) { Serve(); }
  ~FakeDesktopServer() override { Shutdown(); }

  void SetConfig(std::string json) {
    std::lock_guard g(mu_);
    configJSON_ = std::move(json);
  }
  // GetConfig answers with this status while it is not OK.
  void FailConfig(grpc::Status st) {
    std::lock_guard g(mu_);
    configFailure_ = std::move(st);
  }
  void SetConfirm(std::string json, std::string error = "") {
    std::lock_guard g(mu_);
    confirmJSON_ = std::move(json);
    confirmError_ = std::move(error);
  }
  void SetDataSources(std::string json) {
    std::lock_guard g(mu_);
    dataSourcesJSON_ = std::move(json);
  }
  void SetExport(std::string json, std::map<std::string, std::string> files = {}, std::string error = "") {
    std::lock_guard g(mu_);
    exportJSON_ = std::move(json);
    exportFiles_ = std::move(files);
    exportError_ = std::move(error);
  }
  int exportFetches() const {
    std::lock_guard g(mu_);
    return exportFetches_;
  }
  void SetPrintReport(bool success, std::string html, std::string error) {
    std::lock_guard g(mu_);
    reportSuccess_ = success;
    reportHTML_ = std::move(html);
    reportError_ = std::move(error);
  }

  grpc::Status GetConfig(const proto::NoCaller&, grpc::ServerContextBase* ctx, const ::Empty*,
                         ::DesktopConfigResponse* reply) override {
    std::lock_guard g(mu_);
    Record(ctx);
    ++getConfigs_;
    if (!configFailure_.ok()) return configFailure_;
    reply->set_configjson(configJSON_);
    return grpc::Status::OK;
  }
  grpc::Status GetTransactionConfirm(const proto::NoCaller&, grpc::ServerContextBase* ctx, const ::Empty*,
                                     ::DocumentConfirmResponse* reply) override {
    std::lock_guard g(mu_);
    Record(ctx);
    reply->set_confirmdatajson(confirmJSON_);
    reply->set_error(confirmError_);
    (*reply->mutable_previewimages())["portrait"] = "PNG";
    return grpc::Status::OK;
  }
  grpc::Status GetTransactionExport(const proto::NoCaller&, grpc::ServerContextBase* ctx, const ::Empty*,
                                    ::DocumentExportResponse* reply) override {
    std::lock_guard g(mu_);
    Record(ctx);
    ++exportFetches_;
    reply->set_exportdatajson(exportJSON_);
    reply->set_error(exportError_);
    for (const auto& [k, v] : exportFiles_) (*reply->mutable_exportfiles())[k] = v;
    return grpc::Status::OK;
  }
  grpc::Status GetDataSources(const proto::NoCaller&, grpc::ServerContextBase* ctx, const ::Empty*,
                              ::DataSourcesResponse* reply) override {
    std::lock_guard g(mu_);
    Record(ctx);
    reply->set_datasourcesjson(dataSourcesJSON_);
    return grpc::Status::OK;
  }
  grpc::Status GetCzEdokladyQRPrintReport(const proto::NoCaller&, grpc::ServerContextBase* ctx, const ::Empty*,
                                          ::GetCzEdokladyQRPrintReportResponse* reply) override {
    std::lock_guard g(mu_);
    Record(ctx);
    reply->set_success(reportSuccess_);
    reply->set_htmlcontent(reportHTML_);
    reply->set_error(reportError_);
    return grpc::Status::OK;
  }

 private:
  std::string configJSON_ = "{}";           // guarded by mu_
  grpc::Status configFailure_;              // guarded by mu_
  std::string confirmJSON_, confirmError_;  // guarded by mu_
  std::string exportJSON_, exportError_;    // guarded by mu_
  std::string dataSourcesJSON_ = "[]";      // guarded by mu_
  std::map<std::string, std::string> exportFiles_;  // guarded by mu_
  int exportFetches_ = 0;                   // guarded by mu_
  bool reportSuccess_ = true;               // guarded by mu_
  std::string reportHTML_, reportError_;    // guarded by mu_
};

}  // namespace kestova::desktop::testing
