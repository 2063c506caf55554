/*
 * Maps the settings of one group to named record fields and builds new groups with their starting
 * values. The Describe functions pair C++ members with the keys used in stored data and with a
 * rule for empty values, from the small device records up to the group record that holds them. The
 * tables carry no defaults and no checks: starting values come from NewPlainGroup and, on top of
 * it, NewDefaultGroup, while normalize trims the text of one data source in place. The tables are
 * function-local statics, built on first use and constant from then on.
 */
#include "server/core/platform/config/group.h"

#include <algorithm>
#include <array>

#include "lib/format.h"
#include "lib/record_builder.h"
#include "lib/text.h"
#include "server/core/platform/secrets/secrets.h"

namespace kestova::server {

// Record tables. Members are listed in the order they are written.

const lib::RecordInfo& tConfigPeripherals::Describe() {
  using Self = tConfigPeripherals;
  // C++ makes concurrent first callers wait for the one build, so no lock is needed here. The
  // quoted key is what stored data uses: a member can be renamed in C++ without touching it, but a
  // changed key no longer matches data written before. kOmitEmpty leaves an empty value out and
  // kAlways writes it; here all entries are kOmitEmpty, so a false switch or a zero brightness
  // leaves no trace in the output.
  static const lib::RecordInfo info =
      lib::RecordBuilder<Self>("tConfigPeripherals")
          .KESTOVA_FIELD(showQrOnEInk, "showQrOnEInk", kOmitEmpty)
          .KESTOVA_FIELD(showQrOnSignotec, "showQrOnSignotec", kOmitEmpty)
          .KESTOVA_FIELD(showQrOnWacom, "showQrOnWacom", kOmitEmpty)
          .KESTOVA_FIELD(usePrintedQrCodes, "usePrintedQrCodes", kOmitEmpty)
          .KESTOVA_FIELD(signotecBacklightOnUse, "signotecBacklightOnUse", kOmitEmpty)
          .KESTOVA_FIELD(signotecBacklightOffAfter, "signotecBacklightOffAfter", kOmitEmpty)
          .KESTOVA_FIELD(signotecBacklightBrightness, "signotecBacklightBrightness", kOmitEmpty)
          .KESTOVA_FIELD(wacomBacklightOnUse, "wacomBacklightOnUse", kOmitEmpty)
          .KESTOVA_FIELD(wacomBacklightOffAfter, "wacomBacklightOffAfter", kOmitEmpty)
          .KESTOVA_FIELD(wacomBacklightBrightness, "wacomBacklightBrightness", kOmitEmpty)
          .Build();
  // The object lives until program exit, so a caller may keep the reference.
  return info;
}

// Both values are written even when empty, so a brightness of 0 stays in the data as an explicit
// 0. tConfigScannerLED has the same two keys but drops empty values, so the two records do not
// write alike.
const lib::RecordInfo& tConfigLED::Describe() {
  using Self = tConfigLED;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("tConfigLED")
                                          .KESTOVA_FIELD(color, "color", kAlways)
                                          .KESTOVA_FIELD(brightness, "brightness", kAlways)
                                          .Build();
  return info;
}

// A frequency or duration of 0 is written as 0, unlike in tConfigScannerBuzzer.
const lib::RecordInfo& tConfigBuzzer::Describe() {
  using Self = tConfigBuzzer;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("tConfigBuzzer")
                                          .KESTOVA_FIELD(frequency, "frequency", kAlways)
                                          .KESTOVA_FIELD(duration, "duration", kAlways)
                                          .Build();
  return info;
}

// An unset colour or a brightness of 0 is left out, so in the written data a brightness of 0 looks
// the same as one that was never set.
const lib::RecordInfo& tConfigScannerLED::Describe() {
  using Self = tConfigScannerLED;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("tConfigScannerLED")
                                          .KESTOVA_FIELD(color, "color", kOmitEmpty)
                                          .KESTOVA_FIELD(brightness, "brightness", kOmitEmpty)
                                          .Build();
  return info;
}

// With both values at 0 this record writes no keys at all; with {2000, 0} it writes just the
// frequency.
const lib::RecordInfo& tConfigScannerBuzzer::Describe() {
  using Self = tConfigScannerBuzzer;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("tConfigScannerBuzzer")
                                          .KESTOVA_FIELD(frequency, "frequency", kOmitEmpty)
                                          .KESTOVA_FIELD(duration, "duration", kOmitEmpty)
                                          .Build();
  return info;
}

// The two switches are treated differently: a disabled dataset says enabled false, while a dataset
// that is no virtual specimen has no isVirtualSpecimen key. An empty fields list is left out too.
const lib::RecordInfo& tMRZDataset::Describe() {
  using Self = tMRZDataset;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("tMRZDataset")
                                          .KESTOVA_FIELD(uuid, "uuid", kAlways)
                                          .KESTOVA_FIELD(name, "name", kAlways)
                                          .KESTOVA_FIELD(enabled, "enabled", kAlways)
                                          .KESTOVA_FIELD(isVirtualSpecimen, "isVirtualSpecimen", kOmitEmpty)
                                          .KESTOVA_FIELD(fields, "fields", kOmitEmpty)
                                          .Build();
  return info;
}

// The LED and buzzer records sit under their own keys and are written even if nobody changed them;
// what appears inside them is up to the tables of their own types. An autoProcessMinScore of 0 is
// left out, while the 80 set by NewDefaultGroup is written.
const lib::RecordInfo& tConfigDatasourceMRZ::Describe() {
  using Self = tConfigDatasourceMRZ;
  static const lib::RecordInfo info =
      lib::RecordBuilder<Self>("tConfigDatasourceMRZ")
          .KESTOVA_FIELD(heuristicNameFormatting, "heuristicNameFormatting", kAlways)
          .KESTOVA_FIELD(desko, "desko", kOmitEmpty)
          .KESTOVA_FIELD(deskoAutoTrigger, "deskoAutoTrigger", kOmitEmpty)
          .KESTOVA_FIELD(quendra, "quendra", kOmitEmpty)
          .KESTOVA_FIELD(quendraAutoTrigger, "quendraAutoTrigger", kOmitEmpty)
          .KESTOVA_FIELD(autoProcessEnabled, "autoProcessEnabled", kOmitEmpty)
          .KESTOVA_FIELD(autoProcessMinScore, "autoProcessMinScore", kOmitEmpty)
          .KESTOVA_FIELD(quendraLedIdle, "quendraLedIdle", kAlways)
          .KESTOVA_FIELD(quendraLedSuccess, "quendraLedSuccess", kAlways)
          .KESTOVA_FIELD(quendraLedError, "quendraLedError", kAlways)
          .KESTOVA_FIELD(quendraBuzzerSuccess, "quendraBuzzerSuccess", kAlways)
          .KESTOVA_FIELD(quendraBuzzerError, "quendraBuzzerError", kAlways)
          .KESTOVA_FIELD(defaultDataSet, "defaultDataSet", kOmitEmpty)
          .KESTOVA_FIELD(datasets, "datasets", kOmitEmpty)
          .Build();
  return info;
}

// The uuid, name and documentName are written even when empty. They are also the three texts that
// tConfigDatasourceCzEdoklady::normalize trims, so text that was all blanks is written as an empty
// string after that call.
const lib::RecordInfo& tCZDataset::Describe() {
  using Self = tCZDataset;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("tCZDataset")
                                          .KESTOVA_FIELD(uuid, "uuid", kAlways)
                                          .KESTOVA_FIELD(name, "name", kAlways)
                                          .KESTOVA_FIELD(documentName, "documentName", kAlways)
                                          .KESTOVA_FIELD(enabled, "enabled", kAlways)
                                          .KESTOVA_FIELD(isVirtualSpecimen, "isVirtualSpecimen", kOmitEmpty)
                                          .KESTOVA_FIELD(fields, "fields", kOmitEmpty)
                                          .Build();
  return info;
}

// An empty certificate, virtualServicePrefix or defaultDataSet still appears as empty text,
// whereas an empty serverUrl or qrPrintTemplateId disappears. Both formatting switches are written
// when false, so turning them off is visible in the data.
const lib::RecordInfo& tConfigDatasourceCzEdoklady::Describe() {
  using Self = tConfigDatasourceCzEdoklady;
  static const lib::RecordInfo info =
      lib::RecordBuilder<Self>("tConfigDatasourceCzEdoklady")
          .KESTOVA_FIELD(serverUrl, "serverUrl", kOmitEmpty)
          .KESTOVA_FIELD(certificate, "certificate", kAlways)
          .KESTOVA_FIELD(virtualServicePrefix, "virtualServicePrefix", kAlways)
          .KESTOVA_FIELD(defaultDataSet, "defaultDataSet", kAlways)
          .KESTOVA_FIELD(datasets, "datasets", kOmitEmpty)
          .KESTOVA_FIELD(qrPrintTemplateId, "qrPrintTemplateId", kOmitEmpty)
          .KESTOVA_FIELD(heuristicNameFormatting, "heuristicNameFormatting", kAlways)
          .KESTOVA_FIELD(heuristicAddressFormatting, "heuristicAddressFormatting", kAlways)
          .Build();
  return info;
}

// The authLevel is written whatever its value, but an empty attributes list is dropped. Moving an
// entry, such as enabled at the end, changes the layout of the written record.
const lib::RecordInfo& tCZMojeIDDataset::Describe() {
  using Self = tCZMojeIDDataset;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("tCZMojeIDDataset")
                                          .KESTOVA_FIELD(uuid, "uuid", kAlways)
                                          .KESTOVA_FIELD(name, "name", kAlways)
                                          .KESTOVA_FIELD(isVirtualSpecimen, "isVirtualSpecimen", kOmitEmpty)
                                          .KESTOVA_FIELD(authLevel, "authLevel", kAlways)
                                          .KESTOVA_FIELD(attributes, "attributes", kOmitEmpty)
                                          .KESTOVA_FIELD(enabled, "enabled", kAlways)
                                          .Build();
  return info;
}

// A source that was never set up writes no clientId, clientSecret or redirectUrl keys, and no
// useRelayServer while that is false. The defaultDataSet key stays, with empty text if no default
// is chosen.
const lib::RecordInfo& tConfigDatasourceCzMojeID::Describe() {
  using Self = tConfigDatasourceCzMojeID;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("tConfigDatasourceCzMojeID")
                                          .KESTOVA_FIELD(useRelayServer, "useRelayServer", kOmitEmpty)
                                          .KESTOVA_FIELD(clientId, "clientId", kOmitEmpty)
                                          .KESTOVA_FIELD(clientSecret, "clientSecret", kOmitEmpty)
                                          .KESTOVA_FIELD(defaultDataSet, "defaultDataSet", kAlways)
                                          .KESTOVA_FIELD(redirectUrl, "redirectUrl", kOmitEmpty)
                                          .KESTOVA_FIELD(datasets, "datasets", kOmitEmpty)
                                          .Build();
  return info;
}

// The bundleId is written along with uuid and name even when empty, while the description and the
// requestedAttributes appear once they hold something.
const lib::RecordInfo& tPLDataset::Describe() {
  using Self = tPLDataset;
  static const lib::RecordInfo info =
      lib::RecordBuilder<Self>("tPLDataset")
          .KESTOVA_FIELD(uuid, "uuid", kAlways)
          .KESTOVA_FIELD(name, "name", kAlways)
          .KESTOVA_FIELD(bundleId, "bundleId", kAlways)
          .KESTOVA_FIELD(description, "description", kOmitEmpty)
          .KESTOVA_FIELD(isVirtualSpecimen, "isVirtualSpecimen", kOmitEmpty)
          .KESTOVA_FIELD(requestedAttributes, "requestedAttributes", kOmitEmpty)
          .KESTOVA_FIELD(enabled, "enabled", kAlways)
          .Build();
  return info;
}

// The key here is defaultDataset with a small s, while the other sources use defaultDataSet.
// Making them alike would lose the match with values already stored under this spelling. The
// sessionTimeout and pollingInterval are written even at 0, so a zero in the data can be told from
// a missing key.
const lib::RecordInfo& tConfigDatasourcePlMobywatel::Describe() {
  using Self = tConfigDatasourcePlMobywatel;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("tConfigDatasourcePlMobywatel")
                                          .KESTOVA_FIELD(apiKey, "apiKey", kOmitEmpty)
                                          .KESTOVA_FIELD(serverUrl, "serverUrl", kOmitEmpty)
                                          .KESTOVA_FIELD(defaultDataset, "defaultDataset", kAlways)
                                          .KESTOVA_FIELD(sessionTimeout, "sessionTimeout", kAlways)
                                          .KESTOVA_FIELD(pollingInterval, "pollingInterval", kAlways)
                                          .KESTOVA_FIELD(locale, "locale", kOmitEmpty)
                                          .KESTOVA_FIELD(callbackUrl, "callbackUrl", kOmitEmpty)
                                          .KESTOVA_FIELD(datasets, "datasets", kOmitEmpty)
                                          .Build();
  return info;
}

// Unlike the other dataset records, this one has neither a specimen flag nor a list of fields or
// attributes; an empty displayText is left out.
const lib::RecordInfo& tEESmartIDDataset::Describe() {
  using Self = tEESmartIDDataset;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("tEESmartIDDataset")
                                          .KESTOVA_FIELD(uuid, "uuid", kAlways)
                                          .KESTOVA_FIELD(name, "name", kAlways)
                                          .KESTOVA_FIELD(displayText, "displayText", kOmitEmpty)
                                          .KESTOVA_FIELD(enabled, "enabled", kAlways)
                                          .Build();
  return info;
}

// Until the source is set up, the relying party, environment and certificateLevel keys are missing
// rather than empty. The defaultDataSet is still written.
const lib::RecordInfo& tConfigDatasourceEeSmartID::Describe() {
  using Self = tConfigDatasourceEeSmartID;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("tConfigDatasourceEeSmartID")
                                          .KESTOVA_FIELD(environment, "environment", kOmitEmpty)
                                          .KESTOVA_FIELD(relyingPartyUuid, "relyingPartyUuid", kOmitEmpty)
                                          .KESTOVA_FIELD(relyingPartyName, "relyingPartyName", kOmitEmpty)
                                          .KESTOVA_FIELD(certificateLevel, "certificateLevel", kOmitEmpty)
                                          .KESTOVA_FIELD(defaultDataSet, "defaultDataSet", kAlways)
                                          .KESTOVA_FIELD(datasets, "datasets", kOmitEmpty)
                                          .KESTOVA_FIELD(qrPrintTemplateId, "qrPrintTemplateId", kOmitEmpty)
                                          .Build();
  return info;
}

// Since isDefault is dropped when false, the key shows up just on datasets marked as default. The
// table does not limit how many may be marked; NewDefaultGroup creates a single dataset and marks
// that one.
const lib::RecordInfo& tFullpageScannerDataset::Describe() {
  using Self = tFullpageScannerDataset;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("tFullpageScannerDataset")
                                          .KESTOVA_FIELD(uuid, "uuid", kAlways)
                                          .KESTOVA_FIELD(name, "name", kAlways)
                                          .KESTOVA_FIELD(enabled, "enabled", kAlways)
                                          .KESTOVA_FIELD(isDefault, "isDefault", kOmitEmpty)
                                          .KESTOVA_FIELD(isVirtualSpecimen, "isVirtualSpecimen", kOmitEmpty)
                                          .KESTOVA_FIELD(fields, "fields", kOmitEmpty)
                                          .Build();
  return info;
}

// A port of 0 is left out and so reads like a port that was never set. The starting values from
// NewDefaultGroup, 10300 and 10301, are not zero and are therefore written.
const lib::RecordInfo& tConfigFullpageAcuant::Describe() {
  using Self = tConfigFullpageAcuant;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("tConfigFullpageAcuant")
                                          .KESTOVA_FIELD(host, "host", kOmitEmpty)
                                          .KESTOVA_FIELD(httpPort, "httpPort", kOmitEmpty)
                                          .KESTOVA_FIELD(wsPort, "wsPort", kOmitEmpty)
                                          .KESTOVA_FIELD(autoTrigger, "autoTrigger", kOmitEmpty)
                                          .Build();
  return info;
}

// The four feature switches are written when false too, so a feature turned off stays visible. An
// empty rfidMode is the one value here that is left out.
const lib::RecordInfo& tConfigFullpageQuendra::Describe() {
  using Self = tConfigFullpageQuendra;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("tConfigFullpageQuendra")
                                          .KESTOVA_FIELD(featureImage, "featureImage", kAlways)
                                          .KESTOVA_FIELD(featureOcr, "featureOcr", kAlways)
                                          .KESTOVA_FIELD(featureMsr, "featureMsr", kAlways)
                                          .KESTOVA_FIELD(featureBcr, "featureBcr", kAlways)
                                          .KESTOVA_FIELD(rfidMode, "rfidMode", kOmitEmpty)
                                          .KESTOVA_FIELD(ledIdle, "ledIdle", kAlways)
                                          .KESTOVA_FIELD(ledSuccess, "ledSuccess", kAlways)
                                          .KESTOVA_FIELD(ledError, "ledError", kAlways)
                                          .KESTOVA_FIELD(buzzerSuccess, "buzzerSuccess", kAlways)
                                          .KESTOVA_FIELD(buzzerError, "buzzerError", kAlways)
                                          .Build();
  return info;
}

// The acuant and quendra records are written whatever the two enabled flags say, so switching a
// scanner off does not drop its settings. With acuantEnabled false, for instance, that flag is
// missing from the output while the acuant record with its host and ports is still there.
const lib::RecordInfo& tConfigDatasourceFullpageScanner::Describe() {
  using Self = tConfigDatasourceFullpageScanner;
  static const lib::RecordInfo info =
      lib::RecordBuilder<Self>("tConfigDatasourceFullpageScanner")
          .KESTOVA_FIELD(acuantEnabled, "acuantEnabled", kOmitEmpty)
          .KESTOVA_FIELD(quendraEnabled, "quendraEnabled", kOmitEmpty)
          .KESTOVA_FIELD(heuristicNameFormatting, "heuristicNameFormatting", kAlways)
          .KESTOVA_FIELD(provider, "provider", kOmitEmpty)
          .KESTOVA_FIELD(defaultDataSet, "defaultDataSet", kOmitEmpty)
          .KESTOVA_FIELD(datasets, "datasets", kOmitEmpty)
          .KESTOVA_FIELD(acuant, "acuant", kAlways)
          .KESTOVA_FIELD(quendra, "quendra", kAlways)
          .Build();
  return info;
}

// This record has its own autoProcessEnabled and autoProcessMinScore, separate from those of
// tConfigDatasourceMRZ under the same keys. NewDefaultGroup sets the score of 80 for the MRZ
// source and does not touch this one.
const lib::RecordInfo& tConfigDatasourceMobileReader::Describe() {
  using Self = tConfigDatasourceMobileReader;
  static const lib::RecordInfo info =
      lib::RecordBuilder<Self>("tConfigDatasourceMobileReader")
          .KESTOVA_FIELD(heuristicNameFormatting, "heuristicNameFormatting", kAlways)
          .KESTOVA_FIELD(clientCertCaUuid, "clientCertCaUuid", kOmitEmpty)
          .KESTOVA_FIELD(autoProcessEnabled, "autoProcessEnabled", kOmitEmpty)
          .KESTOVA_FIELD(autoProcessMinScore, "autoProcessMinScore", kOmitEmpty)
          .KESTOVA_FIELD(defaultDataSet, "defaultDataSet", kOmitEmpty)
          .KESTOVA_FIELD(datasets, "datasets", kOmitEmpty)
          .Build();
  return info;
}

// Of the four check switches, checkDocuments is the one dropped when false; the other three are
// written either way. A minMatchScore or updateInterval of 0 is left out as well.
const lib::RecordInfo& tConfigEUSanctions::Describe() {
  using Self = tConfigEUSanctions;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("tConfigEUSanctions")
                                          .KESTOVA_FIELD(enabled, "enabled", kAlways)
                                          .KESTOVA_FIELD(minMatchScore, "minMatchScore", kOmitEmpty)
                                          .KESTOVA_FIELD(checkNames, "checkNames", kAlways)
                                          .KESTOVA_FIELD(checkBirthDate, "checkBirthDate", kAlways)
                                          .KESTOVA_FIELD(checkNationality, "checkNationality", kAlways)
                                          .KESTOVA_FIELD(checkDocuments, "checkDocuments", kOmitEmpty)
                                          .KESTOVA_FIELD(cacheEnabled, "cacheEnabled", kAlways)
                                          .KESTOVA_FIELD(updateInterval, "updateInterval", kOmitEmpty)
                                          .Build();
  return info;
}

// The country switches and the euSanctions record are written even while enabled is false, so the
// choices survive turning the whole check off and on again. A timeout of 0 and an empty
// manualStoplists are left out.
const lib::RecordInfo& tConfigOnlineCheck::Describe() {
  using Self = tConfigOnlineCheck;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("tConfigOnlineCheck")
                                          .KESTOVA_FIELD(enabled, "enabled", kAlways)
                                          .KESTOVA_FIELD(timeout, "timeout", kOmitEmpty)
                                          .KESTOVA_FIELD(czechRepublic, "czechRepublic", kAlways)
                                          .KESTOVA_FIELD(slovakia, "slovakia", kAlways)
                                          .KESTOVA_FIELD(ukraine, "ukraine", kAlways)
                                          .KESTOVA_FIELD(slovenia, "slovenia", kAlways)
                                          .KESTOVA_FIELD(euSanctions, "euSanctions", kAlways)
                                          .KESTOVA_FIELD(manualStoplists, "manualStoplists", kOmitEmpty)
                                          .Build();
  return info;
}

// The switch of each service is written either way, while the URL, key and language that go with
// it are dropped when empty. A service that was never set up thus leaves a single false, such as
// tomtom false with no tomtomApiKey or tomtomLang.
const lib::RecordInfo& tConfigAddressValidation::Describe() {
  using Self = tConfigAddressValidation;
  static const lib::RecordInfo info =
      lib::RecordBuilder<Self>("tConfigAddressValidation")
          .KESTOVA_FIELD(enabled, "enabled", kAlways)
          .KESTOVA_FIELD(nominatim, "nominatim", kAlways)
          .KESTOVA_FIELD(nominatimUrl, "nominatimUrl", kOmitEmpty)
          .KESTOVA_FIELD(nominatimLang, "nominatimLang", kOmitEmpty)
          .KESTOVA_FIELD(mapyCom, "mapyCom", kAlways)
          .KESTOVA_FIELD(mapyComApiKey, "mapyComApiKey", kOmitEmpty)
          .KESTOVA_FIELD(mapyComLang, "mapyComLang", kOmitEmpty)
          .KESTOVA_FIELD(localDb, "localDb", kAlways)
          .KESTOVA_FIELD(googleGeocoding, "googleGeocoding", kAlways)
          .KESTOVA_FIELD(googleGeocodingApiKey, "googleGeocodingApiKey", kOmitEmpty)
          .KESTOVA_FIELD(googleGeocodingLang, "googleGeocodingLang", kOmitEmpty)
          .KESTOVA_FIELD(here, "here", kAlways)
          .KESTOVA_FIELD(hereApiKey, "hereApiKey", kOmitEmpty)
          .KESTOVA_FIELD(hereLang, "hereLang", kOmitEmpty)
          .KESTOVA_FIELD(tomtom, "tomtom", kAlways)
          .KESTOVA_FIELD(tomtomApiKey, "tomtomApiKey", kOmitEmpty)
          .KESTOVA_FIELD(tomtomLang, "tomtomLang", kOmitEmpty)
          .KESTOVA_FIELD(countryServices, "countryServices", kOmitEmpty)
          .Build();
  return info;
}

// Each hotkey has a switch that is written even when false and a text that is dropped when empty,
// so a disabled hotkey can keep its key combination for later. The window behaviour switches
// appear only when true.
const lib::RecordInfo& tConfigDesktop::Describe() {
  using Self = tConfigDesktop;
  static const lib::RecordInfo info =
      lib::RecordBuilder<Self>("tConfigDesktop")
          .KESTOVA_FIELD(windowsHotkeyEnabled, "windowsHotkeyEnabled", kAlways)
          .KESTOVA_FIELD(windowsHotkey, "windowsHotkey", kOmitEmpty)
          .KESTOVA_FIELD(macOsHotkeyEnabled, "macOsHotkeyEnabled", kAlways)
          .KESTOVA_FIELD(macOsHotkey, "macOsHotkey", kOmitEmpty)
          .KESTOVA_FIELD(language, "language", kOmitEmpty)
          .KESTOVA_FIELD(alwaysOnTop, "alwaysOnTop", kOmitEmpty)
          .KESTOVA_FIELD(minimizeOnTransactionStart, "minimizeOnTransactionStart", kOmitEmpty)
          .KESTOVA_FIELD(closeTransactionOnEsc, "closeTransactionOnEsc", kOmitEmpty)
          .KESTOVA_FIELD(terminalServerEnabled, "terminalServerEnabled", kOmitEmpty)
          .Build();
  return info;
}

// A file output that was never set up writes just enabled false. Once paths or formats are filled
// in they are written whether or not the output is enabled.
const lib::RecordInfo& tConfigDataOutputFile::Describe() {
  using Self = tConfigDataOutputFile;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("tConfigDataOutputFile")
                                          .KESTOVA_FIELD(enabled, "enabled", kAlways)
                                          .KESTOVA_FIELD(path, "path", kOmitEmpty)
                                          .KESTOVA_FIELD(templateId, "templateId", kOmitEmpty)
                                          .KESTOVA_FIELD(writeMode, "writeMode", kOmitEmpty)
                                          .KESTOVA_FIELD(photoPath, "photoPath", kOmitEmpty)
                                          .KESTOVA_FIELD(photoFormat, "photoFormat", kOmitEmpty)
                                          .KESTOVA_FIELD(signaturePath, "signaturePath", kOmitEmpty)
                                          .KESTOVA_FIELD(signatureFormat, "signatureFormat", kOmitEmpty)
                                          .KESTOVA_FIELD(postWriteCommand, "postWriteCommand", kOmitEmpty)
                                          .Build();
  return info;
}

// Apart from enabled, empty values are left out here, including requireAuth and requireClientCert
// when false. A record without those keys therefore means that neither was switched on.
const lib::RecordInfo& tConfigDataOutputApiServer::Describe() {
  using Self = tConfigDataOutputApiServer;
  static const lib::RecordInfo info =
      lib::RecordBuilder<Self>("tConfigDataOutputApiServer")
          .KESTOVA_FIELD(enabled, "enabled", kAlways)
          .KESTOVA_FIELD(port, "port", kOmitEmpty)
          .KESTOVA_FIELD(legacyMode, "legacyMode", kOmitEmpty)
          .KESTOVA_FIELD(responseTemplateId, "responseTemplateId", kOmitEmpty)
          .KESTOVA_FIELD(legacyDefaultDatasetUuid, "legacyDefaultDatasetUuid", kOmitEmpty)
          .KESTOVA_FIELD(requireAuth, "requireAuth", kOmitEmpty)
          .KESTOVA_FIELD(authUsername, "authUsername", kOmitEmpty)
          .KESTOVA_FIELD(authPassword, "authPassword", kOmitEmpty)
          .KESTOVA_FIELD(requireClientCert, "requireClientCert", kOmitEmpty)
          .KESTOVA_FIELD(clientCertCaUuid, "clientCertCaUuid", kOmitEmpty)
          .KESTOVA_FIELD(certificateUuids, "certificateUuids", kOmitEmpty)
          .KESTOVA_FIELD(tlsVersions, "tlsVersions", kOmitEmpty)
          .Build();
  return info;
}

// validateServerCert is written even when false, so a switched-off certificate check can be seen
// in the data. It is separate from the group's own member of the same name. Zero retry and timeout
// values are dropped.
const lib::RecordInfo& tConfigDataOutputApiClient::Describe() {
  using Self = tConfigDataOutputApiClient;
  static const lib::RecordInfo info =
      lib::RecordBuilder<Self>("tConfigDataOutputApiClient")
          .KESTOVA_FIELD(enabled, "enabled", kAlways)
          .KESTOVA_FIELD(url, "url", kOmitEmpty)
          .KESTOVA_FIELD(method, "method", kOmitEmpty)
          .KESTOVA_FIELD(templateId, "templateId", kOmitEmpty)
          .KESTOVA_FIELD(headers, "headers", kOmitEmpty)
          .KESTOVA_FIELD(timeout, "timeout", kOmitEmpty)
          .KESTOVA_FIELD(retryOnFailure, "retryOnFailure", kOmitEmpty)
          .KESTOVA_FIELD(retryCount, "retryCount", kOmitEmpty)
          .KESTOVA_FIELD(retryDelay, "retryDelay", kOmitEmpty)
          .KESTOVA_FIELD(validateServerCert, "validateServerCert", kAlways)
          .Build();
  return info;
}

// The nested sections are written even if untouched, so a group from NewPlainGroup already shows
// them all. dataSourceEnabled is a list next to the sections, not a flag inside them, and it
// disappears from the output when empty. Note its capital S, which the datasource section keys do
// not have.
const lib::RecordInfo& tConfigGroup::Describe() {
  using Self = tConfigGroup;
  static const lib::RecordInfo info =
      lib::RecordBuilder<Self>("tConfigGroup")
          .KESTOVA_FIELD(uuid, "uuid", kAlways)
          .KESTOVA_FIELD(modifiedAt, "modifiedAt", kAlways)
          .KESTOVA_FIELD(name, "name", kAlways)
          .KESTOVA_FIELD(color, "color", kOmitEmpty)
          .KESTOVA_FIELD(serverUrl, "serverUrl", kAlways)
          .KESTOVA_FIELD(validateServerCert, "validateServerCert", kAlways)
          .KESTOVA_FIELD(peripherals, "peripherals", kAlways)
          .KESTOVA_FIELD(datasourceMrz, "datasourceMrz", kAlways)
          .KESTOVA_FIELD(datasourceCzEdoklady, "datasourceCzEdoklady", kAlways)
          .KESTOVA_FIELD(datasourceCzMojeId, "datasourceCzMojeId", kAlways)
          .KESTOVA_FIELD(datasourcePlMobywatel, "datasourcePlMobywatel", kAlways)
          .KESTOVA_FIELD(datasourceEeSmartId, "datasourceEeSmartId", kAlways)
          .KESTOVA_FIELD(datasourceFullpageScanner, "datasourceFullpageScanner", kAlways)
          .KESTOVA_FIELD(datasourceMobileReader, "datasourceMobileReader", kAlways)
          .KESTOVA_FIELD(onlineCheck, "onlineCheck", kAlways)
          .KESTOVA_FIELD(addressValidation, "addressValidation", kAlways)
          .KESTOVA_FIELD(exportCancelledTransactions, "exportCancelledTransactions", kOmitEmpty)
          .KESTOVA_FIELD(exportFailedTransactions, "exportFailedTransactions", kOmitEmpty)
          .KESTOVA_FIELD(desktop, "desktop", kAlways)
          .KESTOVA_FIELD(dataOutputFile, "dataOutputFile", kAlways)
          .KESTOVA_FIELD(dataOutputApiServer, "dataOutputApiServer", kAlways)
          .KESTOVA_FIELD(dataOutputApiClient, "dataOutputApiClient", kAlways)
          .KESTOVA_FIELD(dataSourceEnabled, "dataSourceEnabled", kOmitEmpty)
          .Build();
  return info;
}

// Behaviour.

bool tConfigGroup::IsDatasourceEnabled(std::string_view id) const {
  // The comparison is exact, so letter case and blanks count: with the list {"A", "B"}, "B" gives
  // true and "b" gives false. An empty list gives false for any id. Flags inside the sections,
  // such as acuantEnabled, play no part in the answer.
  return std::find(dataSourceEnabled.begin(), dataSourceEnabled.end(), id) != dataSourceEnabled.end();
}

namespace {
// The trimmed text is first copied into a new string and then assigned, so s is not overwritten
// while its own characters are still being read.
void Trim(std::string& s) { s = std::string(lib::TrimSpace(s)); }
}  // namespace

// Changes the record in place, and a second call changes nothing more. serverUrl,
// virtualServicePrefix and qrPrintTemplateId keep their blanks.
void tConfigDatasourceCzEdoklady::normalize() {
  // Text made up of blanks alone becomes empty here, but its key is still written because the
  // table marks it kAlways.
  Trim(certificate);
  // The default and the dataset uuids below are trimmed the same way, so two values that differ
  // only in outer blanks compare equal afterwards.
  Trim(defaultDataSet);
  // Taken by reference, since trimming a copy would leave the list as it was. An empty list is
  // simply skipped.
  for (tCZDataset& d : datasets) {
    Trim(d.uuid);
    Trim(d.name);
    Trim(d.documentName);
  }
}

std::string GroupServerUrl(std::string_view host_name, std::int64_t port) {
  return lib::Sprintf("http://%s:%d", host_name.empty() ? std::string_view("localhost") : host_name, port);
}

// Sets just the identity, the name and the URL; the rest, modifiedAt included, keeps what the type
// itself starts with. Both strings are taken by value and moved in, so a caller passing
// temporaries pays for no extra copy.
tConfigGroup NewPlainGroup(std::string uuid, std::string server_url) {
  tConfigGroup g;
  g.uuid = std::move(uuid);
  g.name = "Default";
  g.serverUrl = std::move(server_url);
  return g;
}

// The time and both uuids come from the caller, so the result depends on the arguments alone and a
// test can predict it. No check is made that the uuids are filled or differ from each other.
tConfigGroup NewDefaultGroup(std::string uuid, lib::Time now, std::string server_url,
                             std::string scan_dataset_uuid) {
  tConfigGroup g = NewPlainGroup(std::move(uuid), std::move(server_url));
  // NewPlainGroup leaves the time alone, so it has to be set here.
  g.modifiedAt = now;

  // A reference into g: the assignments below change the group that is returned. Without the
  // ampersand they would go to a copy and be lost.
  tConfigDatasourceMRZ& mrz = g.datasourceMrz;
  mrz.autoProcessMinScore = 80;
  // Colour first, then brightness: idle is green at 50, success blue and error red, both at 80.
  mrz.quendraLedIdle = {"#00FF00", 50};
  mrz.quendraLedSuccess = {"#0000FF", 80};
  mrz.quendraLedError = {"#FF0000", 80};
  // Both values of a buzzer setting are plain numbers, so swapping them would still compile; keep
  // them in the order in which the type declares its members.
  mrz.quendraBuzzerSuccess = {2000, 200};
  mrz.quendraBuzzerError = {800, 500};

  g.datasourceCzEdoklady.virtualServicePrefix = "KSService-";

  // Like mrz above, this refers to the section inside g, so the new dataset and the ports end up
  // in the returned group.
  tConfigDatasourceFullpageScanner& scan = g.datasourceFullpageScanner;
  // This names the provider but leaves acuantEnabled and quendraEnabled as the type starts them,
  // and dataSourceEnabled is not filled in this function either.
  scan.provider = "ACUANT_ASSUREID";
  tFullpageScannerDataset dataset;
  dataset.uuid = std::move(scan_dataset_uuid);
  dataset.name = "Sken dokladu";
  dataset.enabled = true;
  // The default is marked on the dataset itself; the section's defaultDataSet is not set here.
  dataset.isDefault = true;
  // The dataset is complete before it is moved into the list. Later changes to the local variable
  // would not reach the group.
  scan.datasets.push_back(std::move(dataset));
  scan.acuant.host = "localhost";
  scan.acuant.httpPort = 10300;
  scan.acuant.wsPort = 10301;

  // Both platforms get the same key combination, but in separate members, so one can be changed or
  // disabled without the other.
  g.desktop.windowsHotkeyEnabled = true;
  g.desktop.windowsHotkey = "Alt+Shift+G";
  g.desktop.macOsHotkeyEnabled = true;
  g.desktop.macOsHotkey = "Alt+Shift+G";
  return g;
}

}  // namespace kestova::server
