/*
 * Walks one table of accessors to hide, restore or clear the secrets of a group record in place,
 * so the three operations always cover the same keys.
 */
#include "server/identity/groups/secrets.h"

#include <string>

namespace kestova::server {

namespace {

// The secret keys, each as the member of a record of the group.
using Secret = std::string& (*)(tConfigGroup&);

#define KESTOVA_GROUP_SECRET(record, key) [](tConfigGroup& g) -> std::string& { return g.record.key; }

// A new secret key must be added here; otherwise masking, keeping and dropping all pass over it
// and replies show its value.
const Secret kSecrets[] = {
    KESTOVA_GROUP_SECRET(datasourceCzMojeId, clientSecret),
    KESTOVA_GROUP_SECRET(datasourcePlMobywatel, apiKey),
    KESTOVA_GROUP_SECRET(dataOutputApiServer, authPassword),
    KESTOVA_GROUP_SECRET(addressValidation, mapyComApiKey),
    KESTOVA_GROUP_SECRET(addressValidation, googleGeocodingApiKey),
    KESTOVA_GROUP_SECRET(addressValidation, hereApiKey),
    KESTOVA_GROUP_SECRET(addressValidation, tomtomApiKey),
};

#undef KESTOVA_GROUP_SECRET

}  // namespace

void MaskGroupSecrets(tConfigGroup& group) {
  for (Secret s : kSecrets) {
    std::string& value = s(group);
    // An unset secret stays empty, so a page can tell it from one that is set.
    if (!value.empty()) value = std::string(kMaskedGroupSecret);
  }
}

void KeepMaskedGroupSecrets(tConfigGroup& submitted, const tConfigGroup& stored) {
  for (Secret s : kSecrets) {
    std::string& value = s(submitted);
    // Only read: the accessor serves both sides.
    if (value == kMaskedGroupSecret) value = s(const_cast<tConfigGroup&>(stored));
  }
}

void DropMaskedGroupSecrets(tConfigGroup& submitted) {
  for (Secret s : kSecrets) {
    std::string& value = s(submitted);
    if (value == kMaskedGroupSecret) value.clear();
  }
}

}  // namespace kestova::server
