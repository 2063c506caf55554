// A change of the configuration's certificate settings that counts once saved.
//
//   if (lib::Status st = ChangeCertificateSettings(cfg, settings); !st.ok()) ...
//
// As with ChangeExternalCAs, a copy of the record takes the settings and is
// saved under the environment's save_mu; only then do they replace the live
// ones. A failed save leaves the live settings as they were, and there is
// nothing to put back afterwards that could undo another request's save.
#pragma once

#include "lib/error.h"
#include "server/core/platform/config/config.h"

namespace kestova::server {

lib::Status ChangeCertificateSettings(tConfig& cfg, const tConfigCertificateSettings& settings);

}  // namespace kestova::server
