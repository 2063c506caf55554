// Changes of the configuration's external-CA list that count once saved.
//
//   lib::Status st = ChangeExternalCAs(cfg, [&](std::vector<tConfigExternalCA>& cas) {
//     cas.push_back(ca);
//     return lib::Status();
//   });
//
// ChangeExternalCAs holds the environment's save_mu (which every Save
// waits on) while a copy of the record gets the change and is saved; only
// then does the copy's list replace the live one under the write lock. An
// error of the change comes back as it is, a failed save as Save's error;
// either way nothing live changes, so two writers never lose each other's
// change and a failed save leaves no change behind.
#pragma once

#include <functional>
#include <vector>

#include "lib/error.h"
#include "server/core/platform/config/config.h"

namespace kestova::server {

lib::Status ChangeExternalCAs(tConfig& cfg,
                              const std::function<lib::Status(std::vector<tConfigExternalCA>&)>& change);

// For a change that must be live before the file has it (an ACME account
// key already registered): the live list is changed under the write lock
// and then saved, with save_mu held from before the change to the end of
// the save, so that no ChangeExternalCAs in flight puts back a list without
// it.
lib::Status ChangeExternalCAsLive(tConfig& cfg, const std::function<void(std::vector<tConfigExternalCA>&)>& change);

}  // namespace kestova::server
