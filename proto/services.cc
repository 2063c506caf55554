#include "proto/services.h"

#include <string>

namespace kestova::proto {

grpc::Status MethodNotImplemented(std::string_view method) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "method " + std::string(method) + " not implemented");
}

// The guard-less bases are used by the front door's tests; instantiate them once here.
template class DesktopServiceBase<NoCaller>;
template class DesktopDriverServiceBase<NoCaller>;

}  // namespace kestova::proto
