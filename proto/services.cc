#include "proto/services.h"

#include <string>

namespace kestova::proto {

grpc::Status MethodNotImplemented(std::string_view method) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "method " + std::string(method) + " not implemented");
}

grpc::Status UnimplementedDesktopServer::GetConfig(grpc::ServerContext*, const ::Empty*,
                                                   ::DesktopConfigResponse*) {
  return MethodNotImplemented("GetConfig");
}
grpc::Status UnimplementedDesktopServer::GetDataSources(grpc::ServerContext*, const ::Empty*,
                                                        ::DataSourcesResponse*) {
  return MethodNotImplemented("GetDataSources");
}
grpc::Status UnimplementedDesktopServer::StartOnlineTransaction(grpc::ServerContext*,
                                                                const ::StartOnlineTransactionRequest*,
                                                                ::StartOnlineTransactionResponse*) {
  return MethodNotImplemented("StartOnlineTransaction");
}
grpc::Status UnimplementedDesktopServer::GetTransactionConfirm(grpc::ServerContext*, const ::Empty*,
                                                               ::DocumentConfirmResponse*) {
  return MethodNotImplemented("GetTransactionConfirm");
}
grpc::Status UnimplementedDesktopServer::GetTransactionExport(grpc::ServerContext*, const ::Empty*,
                                                              ::DocumentExportResponse*) {
  return MethodNotImplemented("GetTransactionExport");
}
grpc::Status UnimplementedDesktopServer::GetTransactionScan(grpc::ServerContext*, const ::ScanRequest*,
                                                            ::ScanResponse*) {
  return MethodNotImplemented("GetTransactionScan");
}
grpc::Status UnimplementedDesktopServer::CancelTransaction(grpc::ServerContext*, const ::Empty*, ::Empty*) {
  return MethodNotImplemented("CancelTransaction");
}
grpc::Status UnimplementedDesktopServer::CompleteTransaction(grpc::ServerContext*, const ::Empty*, ::Empty*) {
  return MethodNotImplemented("CompleteTransaction");
}
grpc::Status UnimplementedDesktopServer::Events(grpc::ServerContext*,
                                                grpc::ServerReaderWriter<::Event, ::Event>*) {
  return MethodNotImplemented("Events");
}
grpc::Status UnimplementedDesktopServer::GetCurrentCzEdokladyQR(grpc::ServerContext*, const ::Empty*,
                                                                ::GetCurrentCzEdokladyQRResponse*) {
  return MethodNotImplemented("GetCurrentCzEdokladyQR");
}
grpc::Status UnimplementedDesktopServer::RegenerateCzEdokladyQR(grpc::ServerContext*, const ::Empty*,
                                                                ::RegenerateCzEdokladyQRResponse*) {
  return MethodNotImplemented("RegenerateCzEdokladyQR");
}
grpc::Status UnimplementedDesktopServer::GetCzEdokladyQRPrintReport(grpc::ServerContext*, const ::Empty*,
                                                                    ::GetCzEdokladyQRPrintReportResponse*) {
  return MethodNotImplemented("GetCzEdokladyQRPrintReport");
}

grpc::Status UnimplementedDesktopDriverServer::Events(grpc::ServerContext*,
                                                      grpc::ServerReaderWriter<::Event, ::Event>*) {
  return MethodNotImplemented("Events");
}
grpc::Status UnimplementedDesktopDriverServer::GetQR(grpc::ServerContext*, const ::Empty*, ::GetQRResponse*) {
  return MethodNotImplemented("GetQR");
}
grpc::Status UnimplementedDesktopDriverServer::GetConfig(grpc::ServerContext*, const ::Empty*,
                                                         ::DesktopConfigResponse*) {
  return MethodNotImplemented("GetConfig");
}
grpc::Status UnimplementedDesktopDriverServer::SendMRZData(grpc::ServerContext*, const ::MRZDataRequest*,
                                                           ::Empty*) {
  return MethodNotImplemented("SendMRZData");
}
grpc::Status UnimplementedDesktopDriverServer::SendFullpageScannerData(grpc::ServerContext*,
                                                                       const ::FullpageScannerDataRequest*,
                                                                       ::Empty*) {
  return MethodNotImplemented("SendFullpageScannerData");
}
grpc::Status UnimplementedDesktopDriverServer::UpdateConnectedDevices(grpc::ServerContext*,
                                                                      const ::UpdateConnectedDevicesRequest*,
                                                                      ::Empty*) {
  return MethodNotImplemented("UpdateConnectedDevices");
}
grpc::Status UnimplementedDesktopDriverServer::SendStatusMessage(grpc::ServerContext*,
                                                                 const ::DriverStatusMessageRequest*, ::Empty*) {
  return MethodNotImplemented("SendStatusMessage");
}

}  // namespace kestova::proto
