// The workstation group: the unit of configuration of desktops and drivers,
// one entry of the configuration's `groups` list. Every record below is
// described once; its JSON form in "config.json" derives from that table.
//
//   tConfigGroup g = server::NewDefaultGroup(uuid, clock.Now(),
//                                            server::GroupServerUrl(host, port), dataset_uuid);
//   auto text = lib::ToJSON(g, /*indent=*/true);
//   if (g.IsDatasourceEnabled("CZ_EDOKLADY")) ...
//
// Member names are the JSON keys. "Always" keys are written on every save;
// the others are left out while false, 0, empty text, list or map. Nested
// records are always written.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/record.h"
#include "lib/time.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server {

// Release levels of document fields, by field name.
using tFieldLevels = std::map<std::string, std::int64_t>;

struct tConfigPeripherals {
  bool showQrOnEInk = false;
  bool showQrOnSignotec = false;
  bool showQrOnWacom = false;
  bool usePrintedQrCodes = false;
  bool signotecBacklightOnUse = false;
  bool signotecBacklightOffAfter = false;
  std::int64_t signotecBacklightBrightness = 0;
  bool wacomBacklightOnUse = false;
  bool wacomBacklightOffAfter = false;
  std::int64_t wacomBacklightBrightness = 0;
  static const lib::RecordInfo& Describe();
  bool operator==(const tConfigPeripherals&) const = default;
};

// Reader LED and buzzer settings of the MRZ swipe reader (both keys always
// written).
struct tConfigLED {
  std::string color;  // "#RRGGBB"
  std::int64_t brightness = 0;
  static const lib::RecordInfo& Describe();
  bool operator==(const tConfigLED&) const = default;
};

struct tConfigBuzzer {
  std::int64_t frequency = 0;  // Hz
  std::int64_t duration = 0;   // ms
  static const lib::RecordInfo& Describe();
  bool operator==(const tConfigBuzzer&) const = default;
};

// The same settings of the full-page scanner, whose keys are left out while
// empty.
struct tConfigScannerLED {
  std::string color;
  std::int64_t brightness = 0;
  static const lib::RecordInfo& Describe();
  bool operator==(const tConfigScannerLED&) const = default;
};

struct tConfigScannerBuzzer {
  std::int64_t frequency = 0;
  std::int64_t duration = 0;
  static const lib::RecordInfo& Describe();
  bool operator==(const tConfigScannerBuzzer&) const = default;
};

struct tMRZDataset {
  std::string uuid;
  std::string name;
  bool enabled = false;
  bool isVirtualSpecimen = false;
  tFieldLevels fields;
  static const lib::RecordInfo& Describe();
  bool operator==(const tMRZDataset&) const = default;
};

// Mobile-reader datasets have the keys of MRZ datasets.
using tMobileReaderDataset = tMRZDataset;

struct tConfigDatasourceMRZ {
  bool heuristicNameFormatting = false;
  bool desko = false;
  bool deskoAutoTrigger = false;
  bool quendra = false;
  bool quendraAutoTrigger = false;
  bool autoProcessEnabled = false;
  std::int64_t autoProcessMinScore = 0;
  tConfigLED quendraLedIdle;
  tConfigLED quendraLedSuccess;
  tConfigLED quendraLedError;
  tConfigBuzzer quendraBuzzerSuccess;
  tConfigBuzzer quendraBuzzerError;
  std::string defaultDataSet;
  std::vector<tMRZDataset> datasets;
  static const lib::RecordInfo& Describe();
  bool operator==(const tConfigDatasourceMRZ&) const = default;
};

struct tCZDataset {
  std::string uuid;
  std::string name;
  std::string documentName;
  bool enabled = false;
  bool isVirtualSpecimen = false;
  tFieldLevels fields;
  static const lib::RecordInfo& Describe();
  bool operator==(const tCZDataset&) const = default;
};

struct tConfigDatasourceCzEdoklady {
  std::string serverUrl;
  std::string certificate;  // UUID of the client certificate for mutual TLS
  std::string virtualServicePrefix;
  std::string defaultDataSet;
  std::vector<tCZDataset> datasets;
  std::string qrPrintTemplateId;
  bool heuristicNameFormatting = false;
  bool heuristicAddressFormatting = false;
  static const lib::RecordInfo& Describe();
  bool operator==(const tConfigDatasourceCzEdoklady&) const = default;

  // Trims white space around `certificate`, `defaultDataSet` and each
  // dataset's `uuid`, `name` and `documentName`; nothing else changes.
  void normalize();
};

struct tCZMojeIDDataset {
  std::string uuid;
  std::string name;
  bool isVirtualSpecimen = false;
  std::int64_t authLevel = 0;
  std::vector<std::string> attributes;
  bool enabled = false;
  static const lib::RecordInfo& Describe();
  bool operator==(const tCZMojeIDDataset&) const = default;
};

struct tConfigDatasourceCzMojeID {
  bool useRelayServer = false;
  std::string clientId;
  std::string clientSecret;
  std::string defaultDataSet;
  std::string redirectUrl;
  std::vector<tCZMojeIDDataset> datasets;
  static const lib::RecordInfo& Describe();
  bool operator==(const tConfigDatasourceCzMojeID&) const = default;
};

struct tPLDataset {
  std::string uuid;
  std::string name;
  std::string bundleId;
  std::string description;
  bool isVirtualSpecimen = false;
  std::vector<std::string> requestedAttributes;
  bool enabled = false;
  static const lib::RecordInfo& Describe();
  bool operator==(const tPLDataset&) const = default;
};

struct tConfigDatasourcePlMobywatel {
  std::string apiKey;
  std::string serverUrl;
  std::string defaultDataset;  // lower-case "s", unlike the other sources
  std::int64_t sessionTimeout = 0;
  std::int64_t pollingInterval = 0;
  std::string locale;
  std::string callbackUrl;
  std::vector<tPLDataset> datasets;
  static const lib::RecordInfo& Describe();
  bool operator==(const tConfigDatasourcePlMobywatel&) const = default;
};

struct tEESmartIDDataset {
  std::string uuid;
  std::string name;
  std::string displayText;
  bool enabled = false;
  static const lib::RecordInfo& Describe();
  bool operator==(const tEESmartIDDataset&) const = default;
};

struct tConfigDatasourceEeSmartID {
  std::string environment;
  std::string relyingPartyUuid;
  std::string relyingPartyName;
  std::string certificateLevel;
  std::string defaultDataSet;
  std::vector<tEESmartIDDataset> datasets;
  std::string qrPrintTemplateId;
  static const lib::RecordInfo& Describe();
  bool operator==(const tConfigDatasourceEeSmartID&) const = default;
};

struct tFullpageScannerDataset {
  std::string uuid;
  std::string name;
  bool enabled = false;
  bool isDefault = false;
  bool isVirtualSpecimen = false;
  tFieldLevels fields;
  static const lib::RecordInfo& Describe();
  bool operator==(const tFullpageScannerDataset&) const = default;
};

// The scanner vendor's local service.
struct tConfigFullpageAcuant {
  std::string host;
  std::int64_t httpPort = 0;
  std::int64_t wsPort = 0;
  bool autoTrigger = false;
  static const lib::RecordInfo& Describe();
  bool operator==(const tConfigFullpageAcuant&) const = default;
};

// Features of the Quendra full-page scanner (stored and shown only).
struct tConfigFullpageQuendra {
  bool featureImage = false;
  bool featureOcr = false;
  bool featureMsr = false;
  bool featureBcr = false;
  std::string rfidMode;
  tConfigScannerLED ledIdle;
  tConfigScannerLED ledSuccess;
  tConfigScannerLED ledError;
  tConfigScannerBuzzer buzzerSuccess;
  tConfigScannerBuzzer buzzerError;
  static const lib::RecordInfo& Describe();
  bool operator==(const tConfigFullpageQuendra&) const = default;
};

struct tConfigDatasourceFullpageScanner {
  bool acuantEnabled = false;
  bool quendraEnabled = false;
  bool heuristicNameFormatting = false;
  std::string provider;
  std::string defaultDataSet;
  std::vector<tFullpageScannerDataset> datasets;
  tConfigFullpageAcuant acuant;
  tConfigFullpageQuendra quendra;
  static const lib::RecordInfo& Describe();
  bool operator==(const tConfigDatasourceFullpageScanner&) const = default;
};

struct tConfigDatasourceMobileReader {
  bool heuristicNameFormatting = false;
  std::string clientCertCaUuid;
  bool autoProcessEnabled = false;
  std::int64_t autoProcessMinScore = 0;
  std::string defaultDataSet;
  std::vector<tMobileReaderDataset> datasets;
  static const lib::RecordInfo& Describe();
  bool operator==(const tConfigDatasourceMobileReader&) const = default;
};

struct tConfigEUSanctions {
  bool enabled = false;
  std::int64_t minMatchScore = 0;
  bool checkNames = false;
  bool checkBirthDate = false;
  bool checkNationality = false;
  bool checkDocuments = false;
  bool cacheEnabled = false;
  std::int64_t updateInterval = 0;
  static const lib::RecordInfo& Describe();
  bool operator==(const tConfigEUSanctions&) const = default;
};

struct tConfigOnlineCheck {
  bool enabled = false;
  std::int64_t timeout = 0;  // seconds
  bool czechRepublic = false;
  bool slovakia = false;
  bool ukraine = false;
  bool slovenia = false;
  tConfigEUSanctions euSanctions;
  std::vector<std::string> manualStoplists;
  static const lib::RecordInfo& Describe();
  bool operator==(const tConfigOnlineCheck&) const = default;
};

struct tConfigAddressValidation {
  bool enabled = false;
  bool nominatim = false;
  std::string nominatimUrl;
  std::string nominatimLang;
  bool mapyCom = false;
  std::string mapyComApiKey;
  std::string mapyComLang;
  bool localDb = false;
  bool googleGeocoding = false;
  std::string googleGeocodingApiKey;
  std::string googleGeocodingLang;
  bool here = false;
  std::string hereApiKey;
  std::string hereLang;
  bool tomtom = false;
  std::string tomtomApiKey;
  std::string tomtomLang;
  // Country code or "WORLD" -> provider names in the order they are tried.
  std::map<std::string, std::vector<std::string>> countryServices;
  static const lib::RecordInfo& Describe();
  bool operator==(const tConfigAddressValidation&) const = default;
};

struct tConfigDesktop {
  bool windowsHotkeyEnabled = false;
  std::string windowsHotkey;
  bool macOsHotkeyEnabled = false;
  std::string macOsHotkey;
  std::string language;
  bool alwaysOnTop = false;
  bool minimizeOnTransactionStart = false;
  bool closeTransactionOnEsc = false;
  bool terminalServerEnabled = false;
  static const lib::RecordInfo& Describe();
  bool operator==(const tConfigDesktop&) const = default;
};

struct tConfigDataOutputFile {
  bool enabled = false;
  std::string path;
  std::string templateId;
  std::string writeMode;
  std::string photoPath;
  std::string photoFormat;
  std::string signaturePath;
  std::string signatureFormat;
  std::string postWriteCommand;
  static const lib::RecordInfo& Describe();
  bool operator==(const tConfigDataOutputFile&) const = default;
};

struct tConfigDataOutputApiServer {
  bool enabled = false;
  std::int64_t port = 0;
  bool legacyMode = false;
  std::string responseTemplateId;
  std::string legacyDefaultDatasetUuid;
  bool requireAuth = false;
  std::string authUsername;
  std::string authPassword;
  bool requireClientCert = false;
  std::string clientCertCaUuid;
  std::vector<std::string> certificateUuids;
  std::vector<std::string> tlsVersions;
  static const lib::RecordInfo& Describe();
  bool operator==(const tConfigDataOutputApiServer&) const = default;
};

struct tConfigDataOutputApiClient {
  bool enabled = false;
  std::string url;
  std::string method;
  std::string templateId;
  std::string headers;
  std::int64_t timeout = 0;
  bool retryOnFailure = false;
  std::int64_t retryCount = 0;
  std::int64_t retryDelay = 0;
  bool validateServerCert = false;
  static const lib::RecordInfo& Describe();
  bool operator==(const tConfigDataOutputApiClient&) const = default;
};

struct tConfigGroup {
  std::string uuid;
  lib::Time modifiedAt;
  std::string name;
  std::string color;
  std::string serverUrl;
  bool validateServerCert = false;
  tConfigPeripherals peripherals;
  tConfigDatasourceMRZ datasourceMrz;
  tConfigDatasourceCzEdoklady datasourceCzEdoklady;
  tConfigDatasourceCzMojeID datasourceCzMojeId;
  tConfigDatasourcePlMobywatel datasourcePlMobywatel;
  tConfigDatasourceEeSmartID datasourceEeSmartId;
  tConfigDatasourceFullpageScanner datasourceFullpageScanner;
  tConfigDatasourceMobileReader datasourceMobileReader;
  tConfigOnlineCheck onlineCheck;
  tConfigAddressValidation addressValidation;
  bool exportCancelledTransactions = false;
  bool exportFailedTransactions = false;
  tConfigDesktop desktop;
  tConfigDataOutputFile dataOutputFile;
  tConfigDataOutputApiServer dataOutputApiServer;
  tConfigDataOutputApiClient dataOutputApiClient;
  // "MRZ", "FULLPAGE_SCANNER", "CZ_EDOKLADY", "CZ_MOJEID", "PL_MOBYWATEL", "EE_SMARTID"
  std::vector<std::string> dataSourceEnabled;
  static const lib::RecordInfo& Describe();
  bool operator==(const tConfigGroup&) const = default;

  // Whether the id is one of dataSourceEnabled (exact comparison).
  bool IsDatasourceEnabled(std::string_view id) const;
};

// "http://<host>:<port>", with "localhost" for an empty host name.
std::string GroupServerUrl(std::string_view host_name, std::int64_t port);

// The built-in group "Default" that loading adds when the configuration has
// no group: modified at `now`, one enabled default full-page dataset "Sken
// dokladu" (under `scan_dataset_uuid`), the Acuant service on localhost
// 10300/10301, the MRZ reader's LED and buzzer values, hotkey "Alt+Shift+G"
// on both systems.
tConfigGroup NewDefaultGroup(std::string uuid, lib::Time now, std::string server_url,
                             std::string scan_dataset_uuid);

// The group of a new configuration: only uuid, the name "Default" and
// serverUrl, with the zero modification time.
tConfigGroup NewPlainGroup(std::string uuid, std::string server_url);


}  // namespace kestova::server
