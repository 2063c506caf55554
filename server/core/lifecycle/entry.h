// The process entry of Kestova-Server and its start-up helpers.
//
//   int main(int argc, char** argv) {
//     server::Subsystems subsystems;   // one component per subsystem of this build
//     return server::RunMain(argc, argv, std::move(subsystems), {.Version = "2.0.0"});
//   }
//
// RunMain parses the command line, carries out a service action and ends,
// or prepares the data folder, the installation settings and crash capture
// and runs the server in the foreground: SIGINT or SIGTERM runs the stop
// sequence, after which the process ends with exit code 0. SIGPIPE is
// ignored. A fatal start-up step ends the process with exit code 1.
#pragma once

#include <string>
#include <string_view>

#include "lib/error.h"
#include "logging/handler.h"
#include "server/core/lifecycle/subsystems.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server {

inline constexpr std::string_view kApplicationName = "Kestova-Server";
inline constexpr std::string_view kDataDirEnvVar = "KSSERVICE_DATA_DIR";
// Installation setting holding the MojeID callback relay's base address.
inline constexpr std::string_view kMojeIDRelayEndpointKey = "mojeidRelayEndpoint";
// Installation setting holding the eDoklady relying-party API's scheme and
// host ("https://host"); without it every eDoklady call fails.
inline constexpr std::string_view kEDokladyEndpointKey = "edokladyEndpoint";
// Installation settings holding the MojeID provider's and the mObywatel
// verification broker's scheme and host; without them every request of
// that client fails.
inline constexpr std::string_view kMojeIDProviderEndpointKey = "mojeidProviderEndpoint";
inline constexpr std::string_view kMobywatelEndpointKey = "mobywatelEndpoint";
// Installation settings holding the scheme and host ("https://host") of the
// Smart-ID relying-party API's demo and production services; without one
// every Smart-ID call of that environment fails.
inline constexpr std::string_view kSmartIDDemoEndpointKey = "smartIdDemoEndpoint";
inline constexpr std::string_view kSmartIDProductionEndpointKey = "smartIdProductionEndpoint";
// Installation setting holding the host (or base address) of the interior
// ministry's invalid-document files.
inline constexpr std::string_view kCZInvalidDocsHostKey = "czInvalidDocsHost";
// Installation setting holding the host (or base address) of the Czech
// cadastral office's address files; an absent one takes the source's own.
inline constexpr std::string_view kRUIANHostKey = "ruianHost";
// Installation settings holding the hosts (or base addresses) of the
// Slovak, Polish and Austrian address publishers; an absent one takes the
// source's own.
inline constexpr std::string_view kSlovakiaHostKey = "slovakiaHost";
inline constexpr std::string_view kPolandHostKey = "polandHost";
inline constexpr std::string_view kAustriaHostKey = "austriaHost";
// Danish, Swiss, Norwegian, Luxembourg and Latvian address publishers; an
// absent one takes the source's own.
inline constexpr std::string_view kDenmarkHostKey = "denmarkHost";
inline constexpr std::string_view kSwitzerlandHostKey = "switzerlandHost";
inline constexpr std::string_view kNorwayHostKey = "norwayHost";
inline constexpr std::string_view kLuxembourgHostKey = "luxembourgHost";
inline constexpr std::string_view kLatviaHostKey = "latviaHost";
// Belgian, French and Dutch address publishers; an absent one takes the
// source's own.
inline constexpr std::string_view kBelgiumHostKey = "belgiumHost";
inline constexpr std::string_view kFranceHostKey = "franceHost";
inline constexpr std::string_view kNetherlandsHostKey = "netherlandsHost";
// Installation settings holding the hosts (or base addresses) of the
// Slovenian, Finnish and Portuguese address publishers; an absent one
// takes the source's own.
inline constexpr std::string_view kSloveniaHostKey = "sloveniaHost";
inline constexpr std::string_view kFinlandHostKey = "finlandHost";
inline constexpr std::string_view kPortugalHostKey = "portugalHost";
// Installation settings holding the EU sanctions file service's host (or
// base address) and its public access token.
inline constexpr std::string_view kEUSanctionsHostKey = "euSanctionsHost";
inline constexpr std::string_view kEUSanctionsTokenKey = "euSanctionsToken";
// Installation settings holding the hosts (or base addresses) of the
// Slovak, Slovenian and Ukrainian document pages of the online checks.
inline constexpr std::string_view kSKOnlineCheckHostKey = "skOnlineCheckHost";
inline constexpr std::string_view kSIOnlineCheckHostKey = "siOnlineCheckHost";
inline constexpr std::string_view kUAOnlineCheckHostKey = "uaOnlineCheckHost";
// An absent one takes the check's default host.
// Installation settings holding the hosts (or base addresses) of the
// Google, HERE, Mapy and TomTom geocoding services of address validation;
// an absent one takes the service's public host.
inline constexpr std::string_view kGoogleGeocodingHostKey = "googleGeocodingHost";
inline constexpr std::string_view kHereGeocodingHostKey = "hereGeocodingHost";
inline constexpr std::string_view kMapyHostKey = "mapyHost";
inline constexpr std::string_view kTomTomHostKey = "tomtomHost";
// Installation setting holding the NTP servers of the server time check:
// comma-separated entries host[:port] (port 123 when none is given); an
// absent one takes the built-in list of five public servers.
inline constexpr std::string_view kNTPServersKey = "ntpServers";
// Installation setting holding the update feed's scheme and host
// ("https://host"); without it the update check reports a failed fetch.
inline constexpr std::string_view kUpdateFeedEndpointKey = "updateFeedEndpoint";

struct EntryOptions {
  std::string Version;  // the build's version text; "" reads as "dev"
};

int RunMain(int argc, char** argv, Subsystems components, EntryOptions opts = {});

// "dev" for an empty build setting, else the setting.
std::string VersionText(std::string_view build_setting);

// Closes the current process-wide logger and makes a new console-only logger
// at `level` the application logger. Ends the process when it cannot.
void setupStartupLogger(logging::Level level);
// The console needs no set-up on this platform (it takes UTF-8 and colour
// sequences as they are).
void setupConsoleUTF8();
// Resolves and creates the private data folder ($KSSERVICE_DATA_DIR, else
// the default) and remembers it process-wide. Error: "initializing
// application data directory: %w".
lib::Result<std::string> initDatadir();
// The logger for the data-folder module: the current application logger
// (null while there is none).
logging::Logger* serviceLoggerWrapper();

}  // namespace kestova::server
