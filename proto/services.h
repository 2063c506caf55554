// Default bases of the two gRPC services of the schema.
//
// grpc++'s generated bases answer an unserved method with UNIMPLEMENTED and an
// empty message; clients of this system expect the text
// "method <Method> not implemented". A service implementation derives from
// one of these bases and overrides only the methods it serves:
//
//   class grpcDesktopDriver : public proto::UnimplementedDesktopDriverServer {
//     grpc::Status GetConfig(grpc::ServerContext* ctx, const Empty* req,
//                            DesktopConfigResponse* reply) override;
//   };
//   grpcDesktopDriver driver;
//   builder.RegisterService(&driver);   // GetQR answers "method GetQR not implemented"
//
// The messages and services have no package, so their C++ names are global
// (::Empty, ::Event, ::Desktop, ::DesktopDriver).
#pragma once

#include <string_view>

#include "proto/Kestova-Server.grpc.pb.h"

namespace kestova::proto {

// The UNIMPLEMENTED status of a method that the server does not serve.
grpc::Status MethodNotImplemented(std::string_view method);

class UnimplementedDesktopServer : public ::Desktop::Service {
 public:
  grpc::Status GetConfig(grpc::ServerContext*, const ::Empty*, ::DesktopConfigResponse*) override;
  grpc::Status GetDataSources(grpc::ServerContext*, const ::Empty*, ::DataSourcesResponse*) override;
  grpc::Status StartOnlineTransaction(grpc::ServerContext*, const ::StartOnlineTransactionRequest*,
                                      ::StartOnlineTransactionResponse*) override;
  grpc::Status GetTransactionConfirm(grpc::ServerContext*, const ::Empty*, ::DocumentConfirmResponse*) override;
  grpc::Status GetTransactionExport(grpc::ServerContext*, const ::Empty*, ::DocumentExportResponse*) override;
  grpc::Status GetTransactionScan(grpc::ServerContext*, const ::ScanRequest*, ::ScanResponse*) override;
  grpc::Status CancelTransaction(grpc::ServerContext*, const ::Empty*, ::Empty*) override;
  grpc::Status CompleteTransaction(grpc::ServerContext*, const ::Empty*, ::Empty*) override;
  grpc::Status Events(grpc::ServerContext*, grpc::ServerReaderWriter<::Event, ::Event>*) override;
  grpc::Status GetCurrentCzEdokladyQR(grpc::ServerContext*, const ::Empty*,
                                      ::GetCurrentCzEdokladyQRResponse*) override;
  grpc::Status RegenerateCzEdokladyQR(grpc::ServerContext*, const ::Empty*,
                                      ::RegenerateCzEdokladyQRResponse*) override;
  grpc::Status GetCzEdokladyQRPrintReport(grpc::ServerContext*, const ::Empty*,
                                          ::GetCzEdokladyQRPrintReportResponse*) override;
};

class UnimplementedDesktopDriverServer : public ::DesktopDriver::Service {
 public:
  grpc::Status Events(grpc::ServerContext*, grpc::ServerReaderWriter<::Event, ::Event>*) override;
  grpc::Status GetQR(grpc::ServerContext*, const ::Empty*, ::GetQRResponse*) override;
  grpc::Status GetConfig(grpc::ServerContext*, const ::Empty*, ::DesktopConfigResponse*) override;
  grpc::Status SendMRZData(grpc::ServerContext*, const ::MRZDataRequest*, ::Empty*) override;
  grpc::Status SendFullpageScannerData(grpc::ServerContext*, const ::FullpageScannerDataRequest*,
                                       ::Empty*) override;
  grpc::Status UpdateConnectedDevices(grpc::ServerContext*, const ::UpdateConnectedDevicesRequest*,
                                      ::Empty*) override;
  grpc::Status SendStatusMessage(grpc::ServerContext*, const ::DriverStatusMessageRequest*, ::Empty*) override;
};

}  // namespace kestova::proto
