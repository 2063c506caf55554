// The client address behind every connection handed to the gRPC server.
//
// The gRPC server only sees the file descriptor it was given, so
// ServerContext::peer() says "fd:N". The listener registers each descriptor
// with the client's "ip:port" ("[v6]:port") before the hand-over and drops
// it when the connection ends; interceptors look the address up:
//
//   std::string addr = peers.LookupPeer(ctx->peer()).value_or(ctx->peer());
//
// Descriptor numbers are reused as soon as they are closed, so an entry is
// dropped only by the connection that registered it (compare-and-erase).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kestova::server {

class GRPCPeerAddresses {
 public:
  // Maps `fd` to `address` for connection `connection`, replacing whatever
  // an earlier connection with the same descriptor left.
  void Register(int fd, std::uint64_t connection, std::string address);
  // Drops the entry of `fd` only while it still belongs to `connection`.
  void Erase(int fd, std::uint64_t connection);
  std::optional<std::string> Lookup(int fd) const;
  // The address of a peer text "fd:N"; nullopt for any other text or an
  // unknown descriptor.
  std::optional<std::string> LookupPeer(std::string_view grpc_peer) const;
  std::size_t size() const;

 private:
  struct Entry {
    std::uint64_t connection = 0;
    std::string address;
  };
  mutable std::mutex mu_;
  std::unordered_map<int, Entry> entries_;  // guarded by mu_
};

}  // namespace kestova::server
