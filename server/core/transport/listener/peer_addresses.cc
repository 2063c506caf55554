/*
 * Keeps one address per descriptor in a map under a mutex, each entry tagged with the connection
 * that registered it; LookupPeer turns gRPC's peer text into a descriptor for Lookup.
 */
#include "server/core/transport/listener/peer_addresses.h"

#include <charconv>

namespace kestova::server {

void GRPCPeerAddresses::Register(int fd, std::uint64_t connection, std::string address) {
  std::lock_guard lock(mu_);
  entries_[fd] = Entry{connection, std::move(address)};
}

void GRPCPeerAddresses::Erase(int fd, std::uint64_t connection) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(fd);
  // If connection 2 has reused descriptor 7, a late Erase(7, 1) leaves its entry in place.
  if (it != entries_.end() && it->second.connection == connection) entries_.erase(it);
}

std::optional<std::string> GRPCPeerAddresses::Lookup(int fd) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(fd);
  if (it == entries_.end()) return std::nullopt;
  return it->second.address;
}

std::optional<std::string> GRPCPeerAddresses::LookupPeer(std::string_view grpc_peer) const {
  constexpr std::string_view kPrefix = "fd:";
  if (grpc_peer.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string_view digits = grpc_peer.substr(kPrefix.size());
  int fd = -1;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
  // from_chars stops at the first character that is no digit, so the end check rejects "fd:7x".
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return Lookup(fd);
}

std::size_t GRPCPeerAddresses::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace kestova::server
