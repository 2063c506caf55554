/*
 * Pins down how a tConfigGroup is written as JSON and read back, what the two ready-made groups
 * contain, and how the datasource lookup and the trimming behave. FullGroup supplies a filled
 * group for the key-order and round-trip tests, while a default-constructed group shows which keys
 * remain when nothing is set. Together the two bound the JSON form: keys that are written
 * regardless, and keys that appear once they hold a value. Expected texts and key lists are
 * compared exactly, order included, so a change to a record's table has to be matched here. Each
 * test builds its own groups and shares no state with the others.
 */
#include "server/core/platform/config/group.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/json.h"
#include "server/core/platform/secrets/secrets.h"

namespace kestova::server {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// Every member set to a non-empty value.
tConfigGroup FullGroup() {
  // Optional keys disappear from the JSON while false, 0 or empty, so a member left unset here
  // would be missing from the key lists checked in FullGroupWritesEveryKeyInTableOrder. Braced
  // lists below fill members by position in declaration order; reordering a struct in group.h can
  // shift values between members of the same type without a compile error.
  tConfigGroup g;
  g.uuid = "9b2f1c3e-0000-4000-8000-000000000001";
  // The last two arguments are nanoseconds and the zone offset in seconds: 120'000'000 becomes the
  // fraction .12 and 3600 becomes +01:00 in the text expected by the key-order test.
  g.modifiedAt = lib::Time::DateFixed(2025, 1, 31, 14, 5, 9, 120'000'000, 3600);
  g.name = "Přepážka";
  g.color = "#123456";
  g.serverUrl = "https://kestova.example:51201";
  g.validateServerCert = true;

  auto& p = g.peripherals;
  p.showQrOnEInk = p.showQrOnSignotec = p.showQrOnWacom = p.usePrintedQrCodes = true;
  p.signotecBacklightOnUse = p.signotecBacklightOffAfter = true;
  p.signotecBacklightBrightness = 3;
  p.wacomBacklightOnUse = p.wacomBacklightOffAfter = true;
  p.wacomBacklightBrightness = 4;

  auto& mrz = g.datasourceMrz;
  mrz.heuristicNameFormatting = mrz.desko = mrz.deskoAutoTrigger = true;
  mrz.quendra = mrz.quendraAutoTrigger = mrz.autoProcessEnabled = true;
  mrz.autoProcessMinScore = 75;
  mrz.quendraLedIdle = {"#010101", 1};
  mrz.quendraLedSuccess = {"#020202", 2};
  mrz.quendraLedError = {"#030303", 3};
  mrz.quendraBuzzerSuccess = {1000, 10};
  mrz.quendraBuzzerError = {500, 20};
  mrz.defaultDataSet = "mrz-1";
  // The outer braces are the vector and the inner ones its single dataset. The two booleans are
  // enabled and isVirtualSpecimen, followed by the field map, which std::map keeps sorted by name,
  // so "givenNames" comes before "surname" whatever the order here.
  mrz.datasets = {{"mrz-1", "Pas", true, true, {{"surname", 2}, {"givenNames", 1}}}};

  auto& ed = g.datasourceCzEdoklady;
  ed.serverUrl = "https://rp.example";
  ed.certificate = "cert-1";
  ed.virtualServicePrefix = "KS-";
  ed.defaultDataSet = "ed-1";
  ed.datasets = {{"ed-1", "OP", "Občanský průkaz", true, true, {{"photo", 3}}}};
  ed.qrPrintTemplateId = "tpl-qr";
  ed.heuristicNameFormatting = ed.heuristicAddressFormatting = true;

  auto& mid = g.datasourceCzMojeId;
  mid.useRelayServer = true;
  mid.clientId = "client";
  mid.clientSecret = "secret";
  mid.defaultDataSet = "mid-1";
  mid.redirectUrl = "https://relay.example/api/v1/callback/x";
  // In this record enabled is the last member, after the attribute list, and not next to the name
  // as in the MRZ datasets. The first true is therefore isVirtualSpecimen, 3 is authLevel and the
  // final true is enabled.
  mid.datasets = {{"mid-1", "Ověření", true, 3, {"name", "birthdate"}, true}};

  auto& pl = g.datasourcePlMobywatel;
  pl.apiKey = "pl-key";
  pl.serverUrl = "https://broker.example";
  pl.defaultDataset = "pl-1";
  pl.sessionTimeout = 300;
  pl.pollingInterval = 2;
  pl.locale = "pl";
  pl.callbackUrl = "https://cb.example";
  // The four texts are uuid, name, bundleId and description; isVirtualSpecimen comes before the
  // attribute list and enabled after it.
  pl.datasets = {{"pl-1", "mDowód", "bundle", "popis", true, {"firstName"}, true}};

  auto& ee = g.datasourceEeSmartId;
  ee.environment = "demo";
  ee.relyingPartyUuid = "rp-uuid";
  ee.relyingPartyName = "RP";
  ee.certificateLevel = "QUALIFIED";
  ee.defaultDataSet = "ee-1";
  ee.datasets = {{"ee-1", "Smart-ID", "Přihlášení", true}};
  ee.qrPrintTemplateId = "tpl-ee";

  auto& fp = g.datasourceFullpageScanner;
  fp.acuantEnabled = fp.quendraEnabled = fp.heuristicNameFormatting = true;
  fp.provider = "ACUANT_ASSUREID";
  fp.defaultDataSet = "fp-1";
  // Full-page datasets have isDefault between enabled and isVirtualSpecimen, hence three booleans
  // where an MRZ dataset has two.
  fp.datasets = {{"fp-1", "Sken", true, true, true, {{"mrz", 1}}}};
  fp.acuant = {"scanner.local", 1, 2, true};
  fp.quendra.featureImage = fp.quendra.featureOcr = fp.quendra.featureMsr = fp.quendra.featureBcr = true;
  fp.quendra.rfidMode = "AUTO";
  fp.quendra.ledIdle = {"#0A0A0A", 5};
  fp.quendra.ledSuccess = {"#0B0B0B", 6};
  fp.quendra.ledError = {"#0C0C0C", 7};
  fp.quendra.buzzerSuccess = {100, 1};
  fp.quendra.buzzerError = {200, 2};

  auto& mr = g.datasourceMobileReader;
  mr.heuristicNameFormatting = true;
  mr.clientCertCaUuid = "ca-1";
  mr.autoProcessEnabled = true;
  mr.autoProcessMinScore = 90;
  mr.defaultDataSet = "mr-1";
  // The false is isVirtualSpecimen, an optional key, so it is left out of the JSON. That is why
  // the key list for this path has four entries although the type is the same as for MRZ datasets,
  // where the value is true and five keys appear.
  mr.datasets = {{"mr-1", "NFC", true, false, {{"photo", 1}}}};

  auto& oc = g.onlineCheck;
  oc.enabled = true;
  oc.timeout = 15;
  oc.czechRepublic = oc.slovakia = oc.ukraine = oc.slovenia = true;
  // Positional values: enabled, then 70 as minMatchScore, the four check switches, cacheEnabled,
  // and 24 as updateInterval.
  oc.euSanctions = {true, 70, true, true, true, true, true, 24};
  oc.manualStoplists = {"sl-1"};

  auto& av = g.addressValidation;
  av.enabled = av.nominatim = av.mapyCom = av.localDb = av.googleGeocoding = av.here = av.tomtom = true;
  av.nominatimUrl = "https://nominatim.example";
  av.nominatimLang = "cs";
  av.mapyComApiKey = "mapy-key";
  av.mapyComLang = "cs";
  av.googleGeocodingApiKey = "google-key";
  av.googleGeocodingLang = "en";
  av.hereApiKey = "here-key";
  av.hereLang = "de";
  av.tomtomApiKey = "tomtom-key";
  av.tomtomLang = "sk";
  // The countries come out sorted by key because the map orders them, but the provider names
  // inside each list keep the order given here, which is the order in which they are tried.
  av.countryServices = {{"CZE", {"LOCAL_DB", "MAPY_COM"}}, {"WORLD", {"NOMINATIM"}}};

  g.exportCancelledTransactions = g.exportFailedTransactions = true;

  auto& d = g.desktop;
  d.windowsHotkeyEnabled = d.macOsHotkeyEnabled = true;
  d.windowsHotkey = "Ctrl+Alt+K";
  d.macOsHotkey = "Cmd+Alt+K";
  d.language = "cs";
  d.alwaysOnTop = d.minimizeOnTransactionStart = d.closeTransactionOnEsc = d.terminalServerEnabled = true;

  g.dataOutputFile = {true, "C:\\out", "tpl-1", "overwrite", "C:\\photo", "jpg", "C:\\sig", "png", "notify.cmd"};

  auto& as = g.dataOutputApiServer;
  as.enabled = as.legacyMode = as.requireAuth = as.requireClientCert = true;
  as.port = 8765;
  as.responseTemplateId = "tpl-resp";
  as.legacyDefaultDatasetUuid = "mrz-1";
  as.authUsername = "user";
  as.authPassword = "password";
  as.clientCertCaUuid = "ca-2";
  as.certificateUuids = {"cert-2"};
  as.tlsVersions = {"1.2", "1.3"};

  // After the five leading members, 10 is timeout, true is retryOnFailure, 3 is retryCount, 5 is
  // retryDelay and the last true is validateServerCert.
  g.dataOutputApiClient = {true, "https://push.example", "POST", "tpl-push", "X-A: b", 10, true, 3, 5, true};
  g.dataSourceEnabled = {"MRZ", "CZ_EDOKLADY"};
  return g;
}

// Serializes an untouched group and compares the whole text, so a key that becomes optional, a key
// that becomes mandatory and a changed key order all fail here.
TEST(GroupRecord, ZeroGroupWritesAlwaysKeysAndEveryNestedRecord) {
  // Adjacent raw literals join into one line without white space, the form ToJSON gives when no
  // indent is asked for. Absent keys matter as much as present ones: the group's color is missing
  // because it is empty, and peripherals is {} because none of its keys is always written. The MRZ
  // LEDs show color and brightness even when empty, while the scanner's ledIdle is {}, which is
  // the difference between tConfigLED and tConfigScannerLED.
  const std::string expected =
      R"({"uuid":"","modifiedAt":"0001-01-01T00:00:00Z","name":"","serverUrl":"",)"
      R"("validateServerCert":false,"peripherals":{},)"
      R"("datasourceMrz":{"heuristicNameFormatting":false,)"
      R"("quendraLedIdle":{"color":"","brightness":0},)"
      R"("quendraLedSuccess":{"color":"","brightness":0},)"
      R"("quendraLedError":{"color":"","brightness":0},)"
      R"("quendraBuzzerSuccess":{"frequency":0,"duration":0},)"
      R"("quendraBuzzerError":{"frequency":0,"duration":0}},)"
      R"("datasourceCzEdoklady":{"certificate":"","virtualServicePrefix":"","defaultDataSet":"",)"
      R"("heuristicNameFormatting":false,"heuristicAddressFormatting":false},)"
      R"("datasourceCzMojeId":{"defaultDataSet":""},)"
      R"("datasourcePlMobywatel":{"defaultDataset":"","sessionTimeout":0,"pollingInterval":0},)"
      R"("datasourceEeSmartId":{"defaultDataSet":""},)"
      R"("datasourceFullpageScanner":{"heuristicNameFormatting":false,"acuant":{},)"
      R"("quendra":{"featureImage":false,"featureOcr":false,"featureMsr":false,"featureBcr":false,)"
      R"("ledIdle":{},"ledSuccess":{},"ledError":{},"buzzerSuccess":{},"buzzerError":{}}},)"
      R"("datasourceMobileReader":{"heuristicNameFormatting":false},)"
      R"("onlineCheck":{"enabled":false,"czechRepublic":false,"slovakia":false,"ukraine":false,)"
      R"("slovenia":false,"euSanctions":{"enabled":false,"checkNames":false,"checkBirthDate":false,)"
      R"("checkNationality":false,"cacheEnabled":false}},)"
      R"("addressValidation":{"enabled":false,"nominatim":false,"mapyCom":false,"localDb":false,)"
      R"("googleGeocoding":false,"here":false,"tomtom":false},)"
      R"("desktop":{"windowsHotkeyEnabled":false,"macOsHotkeyEnabled":false},)"
      R"("dataOutputFile":{"enabled":false},"dataOutputApiServer":{"enabled":false},)"
      R"("dataOutputApiClient":{"enabled":false,"validateServerCert":false}})";
  EXPECT_EQ(*lib::ToJSON(tConfigGroup{}), expected);
}

// The keys of every object of a fully set group, in the order of the tables.
TEST(GroupRecord, FullGroupWritesEveryKeyInTableOrder) {
  // The later substring checks reuse this compact text, while the key lists are compared on its
  // parsed form.
  auto text = lib::ToJSON(FullGroup());
  ASSERT_TRUE(text.ok());
  auto doc = json::Parse(*text);
  ASSERT_TRUE(doc.ok());

  // One object inside the document and the exact keys it must have. An empty path means the group
  // itself.
  struct Case {
    std::vector<std::string> path;  // "datasets" steps into the first element
    std::vector<std::string> keys;
  };
  // Record types used several times are checked through one representative: quendraLedIdle stands
  // for the three MRZ LEDs and ledError for the three scanner LEDs, since each set shares one
  // Describe table. A new nested record needs its own entry here, because the parent's list proves
  // only that its key exists, not what is inside.
  const Case cases[] = {
      {{},
       {"uuid", "modifiedAt", "name", "color", "serverUrl", "validateServerCert", "peripherals",
        "datasourceMrz", "datasourceCzEdoklady", "datasourceCzMojeId", "datasourcePlMobywatel",
        "datasourceEeSmartId", "datasourceFullpageScanner", "datasourceMobileReader", "onlineCheck",
        "addressValidation", "exportCancelledTransactions", "exportFailedTransactions", "desktop",
        "dataOutputFile", "dataOutputApiServer", "dataOutputApiClient", "dataSourceEnabled"}},
      {{"peripherals"},
       {"showQrOnEInk", "showQrOnSignotec", "showQrOnWacom", "usePrintedQrCodes", "signotecBacklightOnUse",
        "signotecBacklightOffAfter", "signotecBacklightBrightness", "wacomBacklightOnUse",
        "wacomBacklightOffAfter", "wacomBacklightBrightness"}},
      {{"datasourceMrz"},
       {"heuristicNameFormatting", "desko", "deskoAutoTrigger", "quendra", "quendraAutoTrigger",
        "autoProcessEnabled", "autoProcessMinScore", "quendraLedIdle", "quendraLedSuccess", "quendraLedError",
        "quendraBuzzerSuccess", "quendraBuzzerError", "defaultDataSet", "datasets"}},
      {{"datasourceMrz", "quendraLedIdle"}, {"color", "brightness"}},
      {{"datasourceMrz", "quendraBuzzerError"}, {"frequency", "duration"}},
      {{"datasourceMrz", "datasets"}, {"uuid", "name", "enabled", "isVirtualSpecimen", "fields"}},
      {{"datasourceCzEdoklady"},
       {"serverUrl", "certificate", "virtualServicePrefix", "defaultDataSet", "datasets", "qrPrintTemplateId",
        "heuristicNameFormatting", "heuristicAddressFormatting"}},
      {{"datasourceCzEdoklady", "datasets"},
       {"uuid", "name", "documentName", "enabled", "isVirtualSpecimen", "fields"}},
      {{"datasourceCzMojeId"},
       {"useRelayServer", "clientId", "clientSecret", "defaultDataSet", "redirectUrl", "datasets"}},
      {{"datasourceCzMojeId", "datasets"},
       {"uuid", "name", "isVirtualSpecimen", "authLevel", "attributes", "enabled"}},
      {{"datasourcePlMobywatel"},
       {"apiKey", "serverUrl", "defaultDataset", "sessionTimeout", "pollingInterval", "locale", "callbackUrl",
        "datasets"}},
      {{"datasourcePlMobywatel", "datasets"},
       {"uuid", "name", "bundleId", "description", "isVirtualSpecimen", "requestedAttributes", "enabled"}},
      {{"datasourceEeSmartId"},
       {"environment", "relyingPartyUuid", "relyingPartyName", "certificateLevel", "defaultDataSet", "datasets",
        "qrPrintTemplateId"}},
      {{"datasourceEeSmartId", "datasets"}, {"uuid", "name", "displayText", "enabled"}},
      {{"datasourceFullpageScanner"},
       {"acuantEnabled", "quendraEnabled", "heuristicNameFormatting", "provider", "defaultDataSet", "datasets",
        "acuant", "quendra"}},
      {{"datasourceFullpageScanner", "datasets"},
       {"uuid", "name", "enabled", "isDefault", "isVirtualSpecimen", "fields"}},
      {{"datasourceFullpageScanner", "acuant"}, {"host", "httpPort", "wsPort", "autoTrigger"}},
      {{"datasourceFullpageScanner", "quendra"},
       {"featureImage", "featureOcr", "featureMsr", "featureBcr", "rfidMode", "ledIdle", "ledSuccess", "ledError",
        "buzzerSuccess", "buzzerError"}},
      {{"datasourceFullpageScanner", "quendra", "ledError"}, {"color", "brightness"}},
      {{"datasourceFullpageScanner", "quendra", "buzzerSuccess"}, {"frequency", "duration"}},
      {{"datasourceMobileReader"},
       {"heuristicNameFormatting", "clientCertCaUuid", "autoProcessEnabled", "autoProcessMinScore",
        "defaultDataSet", "datasets"}},
      {{"datasourceMobileReader", "datasets"}, {"uuid", "name", "enabled", "fields"}},
      {{"onlineCheck"},
       {"enabled", "timeout", "czechRepublic", "slovakia", "ukraine", "slovenia", "euSanctions",
        "manualStoplists"}},
      {{"onlineCheck", "euSanctions"},
       {"enabled", "minMatchScore", "checkNames", "checkBirthDate", "checkNationality", "checkDocuments",
        "cacheEnabled", "updateInterval"}},
      {{"addressValidation"},
       {"enabled", "nominatim", "nominatimUrl", "nominatimLang", "mapyCom", "mapyComApiKey", "mapyComLang",
        "localDb", "googleGeocoding", "googleGeocodingApiKey", "googleGeocodingLang", "here", "hereApiKey",
        "hereLang", "tomtom", "tomtomApiKey", "tomtomLang", "countryServices"}},
      {{"desktop"},
       {"windowsHotkeyEnabled", "windowsHotkey", "macOsHotkeyEnabled", "macOsHotkey", "language", "alwaysOnTop",
        "minimizeOnTransactionStart", "closeTransactionOnEsc", "terminalServerEnabled"}},
      {{"dataOutputFile"},
       {"enabled", "path", "templateId", "writeMode", "photoPath", "photoFormat", "signaturePath",
        "signatureFormat", "postWriteCommand"}},
      {{"dataOutputApiServer"},
       {"enabled", "port", "legacyMode", "responseTemplateId", "legacyDefaultDatasetUuid", "requireAuth",
        "authUsername", "authPassword", "requireClientCert", "clientCertCaUuid", "certificateUuids",
        "tlsVersions"}},
      {{"dataOutputApiClient"},
       {"enabled", "url", "method", "templateId", "headers", "timeout", "retryOnFailure", "retryCount",
        "retryDelay", "validateServerCert"}},
  };
  for (const Case& c : cases) {
    // The walk moves a pointer through the parsed tree without copying, so doc has to stay alive
    // and unchanged for the whole loop.
    const json::Value* v = &*doc;
    std::string where;
    // For the path datasourceMrz, datasets the walk finds the MRZ object, then the array, and goes
    // on to its first element; where ends as "/datasourceMrz/datasets" and names the failing place
    // in messages.
    for (const std::string& step : c.path) {
      where += "/" + step;
      v = v->Find(step);
      // Must be fatal, because the next statement dereferences v. A key that was not written ends
      // the whole test here, and the remaining cases are not checked.
      ASSERT_NE(v, nullptr) << where;
      // FullGroup puts one element into each dataset list, so index 0 exists on all paths used
      // above.
      if (v->is_array()) v = &v->as_array().at(0);
    }
    ASSERT_TRUE(v->is_object()) << where;
    std::vector<std::string> keys;
    // Depends on the parsed object listing its members in text order; "uuid" before "modifiedAt"
    // would not survive an alphabetical container.
    for (const auto& [k, _] : v->as_object()) keys.push_back(k);
    // ElementsAreArray compares order as well as content, so a missing, additional or moved key
    // fails. It is not fatal, so the other cases still run.
    EXPECT_THAT(keys, ElementsAreArray(c.keys)) << where;
  }
  // The fraction is written without trailing zeros, .12 and not .120000000, and the time keeps its
  // own offset instead of being converted to UTC.
  EXPECT_THAT(*text, HasSubstr(R"("modifiedAt":"2025-01-31T14:05:09.12+01:00")"));
  EXPECT_THAT(*text, HasSubstr(R"("countryServices":{"CZE":["LOCAL_DB","MAPY_COM"],"WORLD":["NOMINATIM"]})"));
}

TEST(GroupRecord, ReadsBackWhatItWrote) {
  const tConfigGroup full = FullGroup();
  // Runs once with compact and once with indented text, since both forms must read back to the
  // same group.
  for (bool indent : {false, true}) {
    auto text = lib::ToJSON(full, indent);
    ASSERT_TRUE(text.ok());
    // A fresh group in each round, so that a key the reader skips shows up as an empty member and
    // cannot be hidden by values left from the previous round.
    tConfigGroup back;
    ASSERT_TRUE(lib::FromJSON(*text, back).ok());
    // The defaulted comparison covers every member of every nested record. The boolean form puts
    // the JSON text into the failure message.
    EXPECT_TRUE(back == full) << *text;
    // The comparison above already includes modifiedAt through its own ==; Identical is checked in
    // addition, so the time has to survive under both tests.
    EXPECT_TRUE(back.modifiedAt.Identical(full.modifiedAt));
  }
}

TEST(GroupRecord, ReadingKeepsMissingKeysEmptyAndIgnoresUnknownOnes) {
  // Starting from an empty group, the test shows that absent keys leave members at their zero
  // values. It says nothing about reading into a group that already holds data.
  tConfigGroup g;
  // "legacyKey" belongs to no record, yet the read must succeed. The nested LED object is
  // incomplete too: its color is taken over and its brightness stays 0.
  ASSERT_TRUE(lib::FromJSON(R"({"uuid":"u","name":"Pobočka","legacyKey":1,)"
                            R"("datasourceMrz":{"quendraLedIdle":{"color":"#00FF00"}}})",
                            g)
                  .ok());
  EXPECT_EQ(g.uuid, "u");
  EXPECT_EQ(g.name, "Pobočka");
  EXPECT_TRUE(g.modifiedAt.IsZero());
  EXPECT_EQ(g.datasourceMrz.quendraLedIdle.color, "#00FF00");
  EXPECT_EQ(g.datasourceMrz.quendraLedIdle.brightness, 0);
  EXPECT_TRUE(g.dataSourceEnabled.empty());
}

TEST(DefaultGroup, HoldsTheBuiltInValues) {
  // The text check further down expects +01:00, so the local zone must be one hour ahead of UTC on
  // 1 March 2025 for this test to pass. The 500'000'000 nanoseconds appear there as .5.
  const lib::Time now = lib::Time::DateLocal(2025, 3, 1, 10, 0, 0, 500'000'000);
  tConfigGroup g = NewDefaultGroup("g-1", now, GroupServerUrl("counter-7", 51201), "d-1");

  EXPECT_EQ(g.uuid, "g-1");
  EXPECT_EQ(g.name, "Default");
  EXPECT_EQ(g.serverUrl, "http://counter-7:51201");
  EXPECT_EQ(g.modifiedAt, now);
  EXPECT_FALSE(g.validateServerCert);
  // The default group carries settings and a scan dataset but switches no datasource on, so
  // IsDatasourceEnabled is false for every id until one is added.
  EXPECT_TRUE(g.dataSourceEnabled.empty());

  const auto& mrz = g.datasourceMrz;
  EXPECT_EQ(mrz.autoProcessMinScore, 80);
  EXPECT_FALSE(mrz.autoProcessEnabled);
  // The extra parentheses are needed because the preprocessor would otherwise split the macro
  // argument at the comma inside the braces.
  EXPECT_EQ(mrz.quendraLedIdle, (tConfigLED{"#00FF00", 50}));
  EXPECT_EQ(mrz.quendraLedSuccess, (tConfigLED{"#0000FF", 80}));
  EXPECT_EQ(mrz.quendraLedError, (tConfigLED{"#FF0000", 80}));
  EXPECT_EQ(mrz.quendraBuzzerSuccess, (tConfigBuzzer{2000, 200}));
  EXPECT_EQ(mrz.quendraBuzzerError, (tConfigBuzzer{800, 500}));
  EXPECT_TRUE(mrz.datasets.empty());

  EXPECT_EQ(g.datasourceCzEdoklady.virtualServicePrefix, "KSService-");

  const auto& fp = g.datasourceFullpageScanner;
  EXPECT_EQ(fp.provider, "ACUANT_ASSUREID");
  EXPECT_FALSE(fp.acuantEnabled);
  // The default scan dataset is marked by its own isDefault flag, checked below, while the list's
  // defaultDataSet stays empty.
  EXPECT_EQ(fp.defaultDataSet, "");
  // Fatal, because the next check reads element 0.
  ASSERT_EQ(fp.datasets.size(), 1u);
  EXPECT_EQ(fp.datasets[0], (tFullpageScannerDataset{"d-1", "Sken dokladu", true, true, false, {}}));
  EXPECT_EQ(fp.acuant, (tConfigFullpageAcuant{"localhost", 10300, 10301, false}));
  EXPECT_EQ(fp.quendra, tConfigFullpageQuendra{});

  EXPECT_TRUE(g.desktop.windowsHotkeyEnabled);
  EXPECT_EQ(g.desktop.windowsHotkey, "Alt+Shift+G");
  EXPECT_TRUE(g.desktop.macOsHotkeyEnabled);
  EXPECT_EQ(g.desktop.macOsHotkey, "Alt+Shift+G");

  auto text = lib::ToJSON(g);
  ASSERT_TRUE(text.ok());
  EXPECT_THAT(*text, HasSubstr(R"("modifiedAt":"2025-03-01T10:00:00.5+01:00")"));
  // The closing brace directly after isDefault shows that the false isVirtualSpecimen and the
  // empty field map are left out of the dataset.
  EXPECT_THAT(*text, HasSubstr(R"("datasets":[{"uuid":"d-1","name":"Sken dokladu","enabled":true,"isDefault":true}])"));
  // autoTrigger is false and therefore absent after wsPort.
  EXPECT_THAT(*text, HasSubstr(R"("acuant":{"host":"localhost","httpPort":10300,"wsPort":10301})"));
  EXPECT_THAT(*text, HasSubstr(R"("quendraLedIdle":{"color":"#00FF00","brightness":50})"));
  EXPECT_THAT(*text, HasSubstr(R"("autoProcessMinScore":80)"));
}

// Compares with a group in which only three members are set, which proves that NewPlainGroup adds
// none of NewDefaultGroup's scan dataset, LED values or hotkeys and leaves the modification time
// at zero. The empty host name passed in must come out as "localhost".
TEST(DefaultGroup, PlainGroupOfANewConfiguration) {
  tConfigGroup g = NewPlainGroup("g-2", GroupServerUrl("", 51201));
  tConfigGroup expected;
  expected.uuid = "g-2";
  expected.name = "Default";
  expected.serverUrl = "http://localhost:51201";
  EXPECT_TRUE(g == expected);
  // The opening brace in the pattern ties the match to an object starting with uuid. The empty
  // color leaves no trace between name and serverUrl.
  EXPECT_THAT(*lib::ToJSON(g), HasSubstr(R"({"uuid":"g-2","modifiedAt":"0001-01-01T00:00:00Z",)"
                                         R"("name":"Default","serverUrl":"http://localhost:51201",)"));
}

// Near misses matter here: different case, a trailing space, and an id that is valid but not
// listed must all be refused. The last check asks for an empty id in an empty list, which is also
// false.
TEST(GroupRecord, IsDatasourceEnabledComparesExactly) {
  tConfigGroup g;
  g.dataSourceEnabled = {"MRZ", "CZ_EDOKLADY"};
  EXPECT_TRUE(g.IsDatasourceEnabled("MRZ"));
  EXPECT_TRUE(g.IsDatasourceEnabled("CZ_EDOKLADY"));
  EXPECT_FALSE(g.IsDatasourceEnabled("mrz"));
  EXPECT_FALSE(g.IsDatasourceEnabled("CZ_EDOKLADY "));
  EXPECT_FALSE(g.IsDatasourceEnabled("FULLPAGE_SCANNER"));
  EXPECT_FALSE(tConfigGroup{}.IsDatasourceEnabled(""));
}

TEST(EdokladyNormalize, TrimsIdentifiersAndLeavesTheRest) {
  tConfigDatasourceCzEdoklady ed;
  ed.serverUrl = "  https://rp.example \t";
  ed.certificate = " \t9b2f1c3e-0000-4000-8000-000000000001\t ";
  ed.virtualServicePrefix = " KS- ";
  ed.defaultDataSet = "\nds-1 ";
  ed.qrPrintTemplateId = " tpl ";
  // The document name ends in U+00A0, a no-break space, which takes two bytes in UTF-8, so
  // trimming limited to ASCII white space would fail. The space inside the name must stay. The
  // padded field name " photo " is there to show that map keys are not touched.
  ed.datasets = {{" ds-1 ", "\tOP ", " Občanský průkaz\u00a0", true, false, {{" photo ", 1}}}};
  ed.normalize();
  // Surrounding white space stays in serverUrl, virtualServicePrefix and qrPrintTemplateId, since
  // normalize leaves these members alone.
  EXPECT_EQ(ed.serverUrl, "  https://rp.example \t");
  EXPECT_EQ(ed.certificate, "9b2f1c3e-0000-4000-8000-000000000001");
  EXPECT_EQ(ed.virtualServicePrefix, " KS- ");
  // A line feed counts as white space too. After trimming, this value and the dataset's uuid are
  // both "ds-1", so the default refers to an existing dataset although the two were padded
  // differently.
  EXPECT_EQ(ed.defaultDataSet, "ds-1");
  EXPECT_EQ(ed.qrPrintTemplateId, " tpl ");
  EXPECT_EQ(ed.datasets[0].uuid, "ds-1");
  EXPECT_EQ(ed.datasets[0].name, "OP");
  EXPECT_EQ(ed.datasets[0].documentName, "Občanský průkaz");
  EXPECT_EQ(ed.datasets[0].fields.count(" photo "), 1u);
}

}  // namespace
}  // namespace kestova::server
