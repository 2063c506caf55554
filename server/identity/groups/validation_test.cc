#include "server/identity/groups/validation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "lib/text.h"
#include "server/identity/groups/secrets.h"

namespace kestova::server {
namespace {

const lib::Time kNow = lib::Time::DateLocal(2025, 6, 1, 12, 0, 0);

tCZDataset Dataset(std::string name, std::int64_t portrait = 1) {
  tCZDataset d;
  d.name = std::move(name);
  if (portrait >= 0) d.fields["portrait"] = portrait;
  return d;
}

tConfigGroup Group(std::string uuid, std::string name) {
  tConfigGroup g;
  g.uuid = std::move(uuid);
  g.name = std::move(name);
  g.serverUrl = "https://srv:51201";
  return g;
}

std::string Describe(const GroupCheck& c) {
  if (!c) return "accepted";
  return std::to_string(c->status) + (c->standardForm ? " standard " : " short ") + c->message;
}

TEST(GroupCreateChecksTest, OrderStatusAndForm) {
  const std::vector<tConfigGroup> groups = {Group("u-1", "Default"), Group("u-2", "Pobočka Brno")};
  const std::string k40 = "Příliš žluťoučký kůň úpěl ďábelské ódy a";  // 40 characters
  ASSERT_EQ(lib::RuneCount(k40), 40u);
  struct Case {
    const char* name;
    std::function<void(tConfigGroup&)> edit;
    std::string want;
  };
  const Case cases[] = {
      {"plain", [](tConfigGroup&) {}, "accepted"},
      {"no name", [](tConfigGroup& g) { g.name.clear(); }, "400 standard group name is required"},
      {"only blanks", [](tConfigGroup& g) { g.name = "   "; }, "400 standard group name must be 1-40 characters"},
      {"40 with diacritics", [&](tConfigGroup& g) { g.name = " " + k40 + " "; }, "accepted"},
      {"41", [&](tConfigGroup& g) { g.name = k40 + "x"; }, "400 standard group name must be 1-40 characters"},
      {"slash", [](tConfigGroup& g) { g.name = "A/B"; },
       "400 standard group name can contain letters (including diacritics), digits, spaces, dashes, underscores, "
       "dots, commas and parentheses"},
      {"no server", [](tConfigGroup& g) { g.serverUrl.clear(); }, "400 standard server URL is required"},
      {"case of another", [](tConfigGroup& g) { g.name = "POBOČKA BRNO"; },
       "409 standard a group with this name already exists"},
      {"dataset without name", [](tConfigGroup& g) { g.datasourceCzEdoklady.datasets = {Dataset("  ")}; },
       "400 short dataset name is required"},
      {"dataset of 41", [&](tConfigGroup& g) { g.datasourceCzEdoklady.datasets = {Dataset(k40 + "x")}; },
       "400 short dataset name must be 1-40 characters"},
      {"dataset pattern", [](tConfigGroup& g) { g.datasourceCzEdoklady.datasets = {Dataset("a;b")}; },
       "400 short dataset name can contain letters (including diacritics), digits, spaces, dashes, underscores, "
       "dots, commas and parentheses"},
      {"no portrait", [](tConfigGroup& g) { g.datasourceCzEdoklady.datasets = {Dataset("A", -1)}; },
       "400 short portrait must be requested (for processing or for processing and storage)"},
      {"portrait 0", [](tConfigGroup& g) { g.datasourceCzEdoklady.datasets = {Dataset("A", 0)}; },
       "400 short portrait must be requested (for processing or for processing and storage)"},
      {"portrait 2", [](tConfigGroup& g) { g.datasourceCzEdoklady.datasets = {Dataset("A", 2)}; }, "accepted"},
      {"datasets in two cases",
       [](tConfigGroup& g) { g.datasourceCzEdoklady.datasets = {Dataset("Občanka"), Dataset(" OBČANKA ")}; },
       "409 short dataset with name 'OBČANKA' already exists"},
      {"windows reserved", [](tConfigGroup& g) { g.desktop.windowsHotkey = "ctrl+c"; },
       "400 short invalid Windows keyboard shortcut: this shortcut (Ctrl+C) is reserved by the system and cannot be "
       "overridden"},
      {"macos without key", [](tConfigGroup& g) { g.desktop.macOsHotkey = "Cmd+"; },
       "400 short invalid macOS keyboard shortcut: keyboard shortcut must contain a key"},
      {"outputs are not checked",
       [](tConfigGroup& g) {
         g.dataOutputApiServer.enabled = true;
         g.dataOutputApiServer.port = 80;
         g.dataOutputApiClient.enabled = true;
         g.dataOutputApiClient.method = "GET";
       },
       "accepted"},
  };
  for (const Case& c : cases) {
    tConfigGroup g = Group("", "Team A");
    c.edit(g);
    GroupCheck got = checkNewGroupRequest(g);
    if (!got) got = checkNewGroupAgainst(g, groups);
    EXPECT_EQ(Describe(got), c.want) << c.name;
  }
}

TEST(GroupChangeChecksTest, OrderStatusAndMessages) {
  const std::vector<tConfigGroup> groups = {Group("u-1", "Default"), Group("u-2", "Team A"), Group("u-3", "Team B")};
  struct Case {
    const char* name;
    int stored;  // index into groups
    std::function<void(tConfigGroup&)> edit;
    std::string want;
  };
  const Case cases[] = {
      {"Default unchanged", 0, [](tConfigGroup& g) { g.name = "Default"; }, "accepted"},
      {"Default without name", 0, [](tConfigGroup& g) { g.name.clear(); }, "accepted"},
      {"Default lower case", 0, [](tConfigGroup& g) { g.name = "default"; },
       "403 short cannot change the name of the Default group"},
      {"Default with blanks", 0, [](tConfigGroup& g) { g.name = " Default"; },
       "403 short cannot change the name of the Default group"},
      {"own name in capitals", 1, [](tConfigGroup& g) { g.name = "TEAM A"; }, "accepted"},
      {"name of another", 1, [](tConfigGroup& g) { g.name = "team b"; },
       "409 short a group with this name already exists"},
      {"41 characters", 1, [](tConfigGroup& g) { g.name = std::string(41, 'x'); },
       "400 short group name must be 1-40 characters"},
      {"file path missing", 1, [](tConfigGroup& g) { g.dataOutputFile.enabled = true; },
       "400 short output file path is required"},
      {"file path a folder", 1,
       [](tConfigGroup& g) {
         g.dataOutputFile.enabled = true;
         g.dataOutputFile.path = "C:\\out\\ ";
       },
       "400 short output file path must not end with slash (must be a file, not a directory)"},
      {"photo path a folder", 1,
       [](tConfigGroup& g) {
         g.dataOutputFile.enabled = true;
         g.dataOutputFile.path = "/out/a.json";
         g.dataOutputFile.photoPath = "/out/";
       },
       "400 short photo path must not end with slash (must be a file, not a directory)"},
      {"signature path a folder", 1,
       [](tConfigGroup& g) {
         g.dataOutputFile.enabled = true;
         g.dataOutputFile.path = "/out/a.json";
         g.dataOutputFile.signaturePath = "sig\\";
       },
       "400 short signature path must not end with slash (must be a file, not a directory)"},
      {"photo format jpg", 1,
       [](tConfigGroup& g) {
         g.dataOutputFile.enabled = true;
         g.dataOutputFile.path = "/out/a.json";
         g.dataOutputFile.photoFormat = "jpg";
       },
       "400 short invalid photo format (allowed: jpeg, png, gif, bmp, tiff, webp)"},
      {"formats in capitals", 1,
       [](tConfigGroup& g) {
         g.dataOutputFile.enabled = true;
         g.dataOutputFile.path = "/out/a.json";
         g.dataOutputFile.photoFormat = "PNG";
         g.dataOutputFile.signatureFormat = " WebP ";
       },
       "accepted"},
      {"signature format", 1,
       [](tConfigGroup& g) {
         g.dataOutputFile.enabled = true;
         g.dataOutputFile.path = "/out/a.json";
         g.dataOutputFile.signatureFormat = "svg";
       },
       "400 short invalid signature format (allowed: jpeg, png, gif, bmp, tiff, webp)"},
      {"disabled file output", 1, [](tConfigGroup& g) { g.dataOutputFile.photoFormat = "jpg"; }, "accepted"},
      {"server port 80", 1,
       [](tConfigGroup& g) {
         g.dataOutputApiServer.enabled = true;
         g.dataOutputApiServer.port = 80;
       },
       "400 short API server port must be in the range 1024-65535"},
      {"server without user", 1,
       [](tConfigGroup& g) {
         g.dataOutputApiServer.enabled = true;
         g.dataOutputApiServer.port = 8080;
         g.dataOutputApiServer.requireAuth = true;
         g.dataOutputApiServer.authUsername = " ";
       },
       "400 short Username is required if authentication is required"},
      {"server without password", 1,
       [](tConfigGroup& g) {
         g.dataOutputApiServer.enabled = true;
         g.dataOutputApiServer.port = 8080;
         g.dataOutputApiServer.requireAuth = true;
         g.dataOutputApiServer.authUsername = "api";
       },
       "400 short Password is required if authentication is required"},
      {"server short password", 1,
       [](tConfigGroup& g) {
         g.dataOutputApiServer.enabled = true;
         g.dataOutputApiServer.port = 65535;
         g.dataOutputApiServer.requireAuth = true;
         g.dataOutputApiServer.authUsername = "api";
         g.dataOutputApiServer.authPassword = " 1234567 ";
       },
       "400 short Password must be at least 8 characters"},
      {"client without url", 1, [](tConfigGroup& g) { g.dataOutputApiClient.enabled = true; },
       "400 short API client URL is required"},
      {"client bad url", 1,
       [](tConfigGroup& g) {
         g.dataOutputApiClient.enabled = true;
         g.dataOutputApiClient.url = "http://host:port/x";
       },
       "400 short invalid API client URL address"},
      {"client GET", 1,
       [](tConfigGroup& g) {
         g.dataOutputApiClient.enabled = true;
         g.dataOutputApiClient.url = "http://host/x";
         g.dataOutputApiClient.method = "GET";
       },
       "400 short HTTP method must be POST, PUT or PATCH"},
      {"client timeout 0", 1,
       [](tConfigGroup& g) {
         g.dataOutputApiClient.enabled = true;
         g.dataOutputApiClient.url = "http://host/x";
         g.dataOutputApiClient.method = " patch ";
       },
       "400 short timeout must be in the range 1-300 seconds"},
      {"client retries", 1,
       [](tConfigGroup& g) {
         g.dataOutputApiClient.enabled = true;
         g.dataOutputApiClient.url = "http://host/x";
         g.dataOutputApiClient.method = "put";
         g.dataOutputApiClient.timeout = 300;
         g.dataOutputApiClient.retryOnFailure = true;
         g.dataOutputApiClient.retryCount = 11;
       },
       "400 short number of retries must be in the range 1-10"},
      {"client retry delay", 1,
       [](tConfigGroup& g) {
         g.dataOutputApiClient.enabled = true;
         g.dataOutputApiClient.url = "relative/path";
         g.dataOutputApiClient.method = "POST";
         g.dataOutputApiClient.timeout = 1;
         g.dataOutputApiClient.retryOnFailure = true;
         g.dataOutputApiClient.retryCount = 10;
         g.dataOutputApiClient.retryDelay = 61;
       },
       "400 short delay between attempts must be in the range 1-60 seconds"},
      {"shortcut before outputs", 1,
       [](tConfigGroup& g) {
         g.desktop.windowsHotkey = "F5";
         g.dataOutputApiServer.enabled = true;
       },
       "400 short invalid Windows keyboard shortcut: keyboard shortcut must contain at least one modifier (Ctrl, "
       "Alt, Shift, Cmd)"},
  };
  for (const Case& c : cases) {
    tConfigGroup g = groups[static_cast<std::size_t>(c.stored)];
    g.name.clear();
    c.edit(g);
    EXPECT_EQ(Describe(checkGroupChange(g, groups[static_cast<std::size_t>(c.stored)], groups)), c.want) << c.name;
  }
}

TEST(GroupKeysTest, CreateIgnoresWhatAChangeTakes) {
  tConfigGroup in = Group("ignored", " Team A ");
  in.serverUrl = "https://srv:51201//";
  in.color = "#123456";
  in.peripherals.showQrOnEInk = true;
  in.dataSourceEnabled = {"MRZ"};
  in.datasourceMrz.datasets = {tMRZDataset{.uuid = "d1", .name = "MRZ"}};
  in.datasourceMrz.defaultDataSet = "d1";
  in.datasourceMrz.quendraAutoTrigger = true;
  in.desktop.terminalServerEnabled = true;
  in.desktop.windowsHotkey = "alt+shift+g";
  in.datasourcePlMobywatel.locale = "pl";
  in.datasourcePlMobywatel.apiKey = "key";
  in.addressValidation.hereLang = "cs";
  in.addressValidation.hereApiKey = "here";
  in.dataOutputFile.photoFormat = "png";
  in.exportFailedTransactions = true;

  const tConfigGroup created = newGroupFrom(in, "new-uuid", kNow);
  EXPECT_EQ(created.uuid, "new-uuid");
  EXPECT_EQ(created.modifiedAt, kNow);
  EXPECT_EQ(created.name, "Team A");
  EXPECT_EQ(created.serverUrl, "https://srv:51201");
  EXPECT_EQ(created.color, "");
  EXPECT_EQ(created.peripherals, tConfigPeripherals{});
  EXPECT_TRUE(created.dataSourceEnabled.empty());
  EXPECT_TRUE(created.datasourceMrz.datasets.empty());
  EXPECT_EQ(created.datasourceMrz.defaultDataSet, "");
  EXPECT_FALSE(created.datasourceMrz.quendraAutoTrigger);
  EXPECT_FALSE(created.desktop.terminalServerEnabled);
  EXPECT_EQ(created.desktop.windowsHotkey, "alt+shift+g");  // stored as typed
  EXPECT_EQ(created.datasourcePlMobywatel.locale, "");
  EXPECT_EQ(created.datasourcePlMobywatel.apiKey, "key");
  EXPECT_EQ(created.addressValidation.hereLang, "");
  EXPECT_EQ(created.addressValidation.hereApiKey, "here");
  EXPECT_EQ(created.dataOutputFile.photoFormat, "");
  EXPECT_FALSE(created.exportFailedTransactions);

  tConfigGroup stored = created;
  stored.datasourcePlMobywatel.locale = "pl";
  stored.datasourcePlMobywatel.pollingInterval = 3;
  stored.datasourcePlMobywatel.callbackUrl = "https://cb";
  in.datasourcePlMobywatel.locale = "en";
  const lib::Time later = kNow.Add(std::chrono::minutes(1));
  const tConfigGroup changed = changedGroupFrom(in, stored, later);
  EXPECT_EQ(changed.uuid, "new-uuid");
  EXPECT_EQ(changed.modifiedAt, later);
  EXPECT_EQ(changed.name, "Team A");
  EXPECT_EQ(changed.serverUrl, "https://srv:51201");
  EXPECT_EQ(changed.color, "#123456");
  EXPECT_TRUE(changed.peripherals.showQrOnEInk);
  EXPECT_EQ(changed.dataSourceEnabled, std::vector<std::string>{"MRZ"});
  EXPECT_EQ(changed.datasourceMrz.datasets.size(), 1u);
  EXPECT_TRUE(changed.desktop.terminalServerEnabled);
  EXPECT_EQ(changed.datasourcePlMobywatel.locale, "pl");
  EXPECT_EQ(changed.datasourcePlMobywatel.pollingInterval, 3);
  EXPECT_EQ(changed.datasourcePlMobywatel.callbackUrl, "https://cb");
  EXPECT_EQ(changed.addressValidation.hereLang, "cs");
  EXPECT_TRUE(changed.exportFailedTransactions);

  // Empty name, colour and address keep the stored ones.
  tConfigGroup blank;
  const tConfigGroup kept = changedGroupFrom(blank, changed, later);
  EXPECT_EQ(kept.name, "Team A");
  EXPECT_EQ(kept.color, "#123456");
  EXPECT_EQ(kept.serverUrl, "https://srv:51201");
  EXPECT_TRUE(kept.dataSourceEnabled.empty());  // an absent list empties it
}

TEST(GroupDefaultsTest, FillOnlyWhatIsEmpty) {
  struct Case {
    std::int64_t mrz, mobile;
    std::int64_t wantMrz, wantMobile;
  };
  const Case scores[] = {{0, 0, 80, 80}, {59, 59, 80, 59}, {60, 60, 60, 60}, {100, 101, 100, 101}, {101, -1, 80, -1}};
  for (const Case& c : scores) {
    tConfigGroup g;
    g.datasourceMrz.autoProcessMinScore = c.mrz;
    g.datasourceMobileReader.autoProcessMinScore = c.mobile;
    applyGroupDefaults(g);
    EXPECT_EQ(g.datasourceMrz.autoProcessMinScore, c.wantMrz) << c.mrz;
    EXPECT_EQ(g.datasourceMobileReader.autoProcessMinScore, c.wantMobile) << c.mobile;
  }

  tConfigGroup g;
  g.datasourceMrz.quendraLedError = {"#111111", 0};
  g.datasourceMrz.quendraBuzzerError = {440, 0};
  g.datasourceFullpageScanner.acuant.httpPort = 8000;
  g.datasourceFullpageScanner.quendra.ledSuccess = {"", 5};
  applyGroupDefaults(g);
  const tConfigDatasourceMRZ& mrz = g.datasourceMrz;
  EXPECT_EQ(mrz.quendraLedIdle, (tConfigLED{"#00FF00", 50}));
  EXPECT_EQ(mrz.quendraLedSuccess, (tConfigLED{"#0000FF", 80}));
  EXPECT_EQ(mrz.quendraLedError, (tConfigLED{"#111111", 0}));  // a set colour keeps its brightness 0
  EXPECT_EQ(mrz.quendraBuzzerSuccess, (tConfigBuzzer{2000, 200}));
  EXPECT_EQ(mrz.quendraBuzzerError, (tConfigBuzzer{440, 0}));
  const tConfigDatasourceFullpageScanner& scan = g.datasourceFullpageScanner;
  EXPECT_EQ(scan.provider, "ACUANT_ASSUREID");
  EXPECT_EQ(scan.acuant.host, "localhost");
  EXPECT_EQ(scan.acuant.httpPort, 8000);
  EXPECT_EQ(scan.acuant.wsPort, 10301);
  EXPECT_EQ(scan.quendra.rfidMode, "none");
  EXPECT_EQ(scan.quendra.ledIdle, (tConfigScannerLED{"#00FF00", 50}));
  EXPECT_EQ(scan.quendra.ledSuccess, (tConfigScannerLED{"#0000FF", 80}));
  EXPECT_EQ(scan.quendra.ledError, (tConfigScannerLED{"#FF0000", 80}));
  EXPECT_EQ(scan.quendra.buzzerSuccess, (tConfigScannerBuzzer{2000, 200}));
  EXPECT_EQ(scan.quendra.buzzerError, (tConfigScannerBuzzer{800, 500}));
}

TEST(URLReferenceTest, LenientParse) {
  struct Case {
    const char* url;
    bool ok;
  };
  const Case cases[] = {
      {"https://api.example.com/v1/push", true},
      {"http://[::1]:8080/x", true},
      {"http://user:p%40ss@host:9000/?a=b#f", true},
      {"http://host:/x", true},
      {"relative/path?x=1", true},
      {"api.example.com", true},
      {"localhost:8080", true},  // a scheme "localhost" and an opaque rest
      {"/push", true},
      {"http://host:port/x", false},
      {"http://[::1]:x/", false},
      {"http://host/%zz", false},
      {"http://host/%4", false},
      {"http://host/a b\x01", false},
      {"http://host/\x7f", false},
      {"//host:12a", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsURLReference(c.url), c.ok) << c.url;
}

TEST(GroupSecretsTest, MaskKeepAndDrop) {
  tConfigGroup stored;
  stored.datasourceCzMojeId.clientSecret = "mojeid-secret";
  stored.datasourcePlMobywatel.apiKey = "pl-key";
  stored.dataOutputApiServer.authPassword = "long-password";
  stored.addressValidation.mapyComApiKey = "mapy";
  stored.addressValidation.googleGeocodingApiKey = "google";
  stored.addressValidation.hereApiKey = "here";
  stored.addressValidation.tomtomApiKey = "";
  stored.datasourceCzMojeId.clientId = "client";

  tConfigGroup shown = stored;
  MaskGroupSecrets(shown);
  EXPECT_EQ(shown.datasourceCzMojeId.clientSecret, "********");
  EXPECT_EQ(shown.datasourcePlMobywatel.apiKey, "********");
  EXPECT_EQ(shown.dataOutputApiServer.authPassword, "********");
  EXPECT_EQ(shown.addressValidation.mapyComApiKey, "********");
  EXPECT_EQ(shown.addressValidation.googleGeocodingApiKey, "********");
  EXPECT_EQ(shown.addressValidation.hereApiKey, "********");
  EXPECT_EQ(shown.addressValidation.tomtomApiKey, "");
  EXPECT_EQ(shown.datasourceCzMojeId.clientId, "client");

  tConfigGroup back = shown;
  back.addressValidation.hereApiKey = "new-here";
  KeepMaskedGroupSecrets(back, stored);
  tConfigGroup want = stored;
  want.addressValidation.hereApiKey = "new-here";
  EXPECT_EQ(back, want);

  tConfigGroup created = shown;
  DropMaskedGroupSecrets(created);
  EXPECT_EQ(created.datasourceCzMojeId.clientSecret, "");
  EXPECT_EQ(created.addressValidation.hereApiKey, "");
  EXPECT_EQ(created.datasourceCzMojeId.clientId, "client");
}

}  // namespace
}  // namespace kestova::server
