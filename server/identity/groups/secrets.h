// The secrets of a group record that pages never get in the clear: the
// MojeID client secret, the mObywatel API key, the API server's password
// and the four geocoding API keys. Replies show "********" for each that is
// set; a change that sends the mask back keeps the stored value.
//
//   tConfigGroup shown = group;
//   server::MaskGroupSecrets(shown);                       // before replying
//   server::KeepMaskedGroupSecrets(submitted, stored);     // a change, before its checks
//   server::DropMaskedGroupSecrets(submitted);             // a create: the mask stores nothing
#pragma once

#include <string_view>

#include "server/core/platform/config/group.h"

namespace kestova::server {

inline constexpr std::string_view kMaskedGroupSecret = "********";

// Every secret that is set becomes the mask.
void MaskGroupSecrets(tConfigGroup& group);
// Every secret equal to the mask takes the stored group's value.
void KeepMaskedGroupSecrets(tConfigGroup& submitted, const tConfigGroup& stored);
// Every secret equal to the mask becomes empty.
void DropMaskedGroupSecrets(tConfigGroup& submitted);

}  // namespace kestova::server
