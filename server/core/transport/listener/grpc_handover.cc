/*
 * Adds an already connected descriptor to a gRPC server as a plaintext channel.
 */
#include <grpcpp/server_posix.h>

#include "server/core/transport/listener/internal.h"

namespace kestova::server::listener_internal {

void HandOverToGRPC(grpc::Server* server, int fd) { grpc::AddInsecureChannelFromFd(server, fd); }

}  // namespace kestova::server::listener_internal
