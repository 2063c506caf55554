/*
 * Decides whether a submitted group may be stored and builds the record that is. A create passes
 * checkNewGroupRequest, then checkNewGroupAgainst, then newGroupFrom; a change passes
 * checkGroupChange, then changedGroupFrom. A check returns nullopt to accept or the first refusal
 * it meets, and the builders rely on the checks having passed. Both builders end in
 * applyGroupDefaults. Nothing here keeps state or takes a lock, so the caller must keep the groups
 * unchanged from the check until the result is stored.
 */
#include "server/identity/groups/validation.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "lib/text.h"
#include "lib/unicode_case.h"
#include "server/core/lifecycle/globals.h"
#include "server/identity/groups/hotkey.h"

namespace kestova::server {

namespace {

// Counted in characters and not bytes, after trimming: "Občanka" counts as 7 although it takes 8
// bytes in UTF-8. Group and dataset names share this limit, and their messages repeat the number.
constexpr std::size_t kMaxNameLength = 40;
constexpr std::string_view kGroupNamePatternText =
    "group name can contain letters (including diacritics), digits, spaces, dashes, underscores, dots, commas and "
    "parentheses";
constexpr std::string_view kDatasetNamePatternText =
    "dataset name can contain letters (including diacritics), digits, spaces, dashes, underscores, dots, commas and "
    "parentheses";

// The last member picks the form of the reply: true gives "status" and "error", false gives
// "error" alone. Clients see the difference, so a check should not be moved from one form to the
// other.
GroupRefusal Standard(int status, std::string message) { return {status, std::move(message), true}; }
GroupRefusal Short(int status, std::string message) { return {status, std::move(message), false}; }

std::string Trimmed(std::string_view s) { return std::string(lib::TrimSpace(s)); }

// Expects text that is already trimmed; a name of spaces only has then become empty and fails the
// lower bound.
bool NameLengthFits(std::string_view trimmed) {
  const std::size_t n = lib::RuneCount(trimmed);
  return n >= 1 && n <= kMaxNameLength;
}

// Whether a group other than the one with `self_uuid` (none when null) has
// this name under simple case folding.
bool NameTaken(const std::vector<tConfigGroup>& groups, std::string_view name, const std::string* self_uuid) {
  return std::any_of(groups.begin(), groups.end(), [&](const tConfigGroup& g) {
    // Leaving out the group itself lets it keep its name or change only the case, such as "Team B"
    // to "TEAM B".
    return (self_uuid == nullptr || g.uuid != *self_uuid) && lib::EqualFoldUnicode(g.name, name);
  });
}

std::string TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Both kinds of slash count, since a path may be written the Windows way. Empty text gives false,
// so an optional path left blank passes.
bool EndsWithSlash(std::string_view s) { return !s.empty() && (s.back() == '/' || s.back() == '\\'); }

// Goes through the datasets in order and stops at the first fault. An empty list passes.
GroupCheck CheckDatasets(const std::vector<tCZDataset>& datasets) {
  std::vector<std::string> seen;
  for (const tCZDataset& d : datasets) {
    const std::string name = Trimmed(d.name);
    if (name.empty()) return Short(400, "dataset name is required");
    if (lib::RuneCount(name) > kMaxNameLength) return Short(400, "dataset name must be 1-40 characters");
    if (!MatchesPattern(ValidationPattern::kDatasetName, name)) return Short(400, std::string(kDatasetNamePatternText));
    auto portrait = d.fields.find("portrait");
    // A missing "portrait" and one set to 0 both mean it is not requested. Any other number
    // passes.
    if (portrait == d.fields.end() || portrait->second == 0) {
      return Short(400, "portrait must be requested (for processing or for processing and storage)");
    }
    // Names are compared trimmed and in lower case, so "Visitors" and " visitors " collide. The
    // refusal quotes the trimmed name in the case the user typed.
    std::string lower = lib::ToLowerUnicode(name);
    if (std::find(seen.begin(), seen.end(), lower) != seen.end()) {
      return Short(409, "dataset with name '" + name + "' already exists");
    }
    seen.push_back(std::move(lower));
  }
  return std::nullopt;
}

// An empty shortcut means none is set and is not checked. Each shortcut is judged by the rules of
// its own system, Windows first, and the message of the hotkey check is passed on to the user.
GroupCheck CheckShortcuts(const tConfigDesktop& desktop) {
  if (!desktop.windowsHotkey.empty()) {
    HotkeyCheck c = validateHotkey(desktop.windowsHotkey, "windows");
    if (!c.accepted) return Short(400, "invalid Windows keyboard shortcut: " + c.message);
  }
  if (!desktop.macOsHotkey.empty()) {
    HotkeyCheck c = validateHotkey(desktop.macOsHotkey, "macos");
    if (!c.accepted) return Short(400, "invalid macOS keyboard shortcut: " + c.message);
  }
  return std::nullopt;
}

// Ignores case, so "PNG" passes. Only the listed spellings count: "jpg" is refused where "jpeg" is
// accepted.
bool IsPictureFormat(std::string_view format) {
  static constexpr std::string_view kFormats[] = {"jpeg", "png", "gif", "bmp", "tiff", "webp"};
  const std::string lower = lib::ToLowerUnicode(format);
  return std::find(std::begin(kFormats), std::end(kFormats), lower) != std::end(kFormats);
}

GroupCheck CheckFileOutput(const tConfigDataOutputFile& f) {
  // An output that is switched off is not checked, so its unfinished settings can be saved. The
  // API server and client below follow the same rule.
  if (!f.enabled) return std::nullopt;
  const std::string path = Trimmed(f.path);
  const std::string photo_path = Trimmed(f.photoPath);
  const std::string signature_path = Trimmed(f.signaturePath);
  const std::string photo_format = Trimmed(f.photoFormat);
  const std::string signature_format = Trimmed(f.signatureFormat);
  if (path.empty()) return Short(400, "output file path is required");
  if (EndsWithSlash(path)) return Short(400, "output file path must not end with slash (must be a file, not a directory)");
  if (EndsWithSlash(photo_path)) return Short(400, "photo path must not end with slash (must be a file, not a directory)");
  if (EndsWithSlash(signature_path)) {
    return Short(400, "signature path must not end with slash (must be a file, not a directory)");
  }
  if (!photo_format.empty() && !IsPictureFormat(photo_format)) {
    return Short(400, "invalid photo format (allowed: jpeg, png, gif, bmp, tiff, webp)");
  }
  if (!signature_format.empty() && !IsPictureFormat(signature_format)) {
    return Short(400, "invalid signature format (allowed: jpeg, png, gif, bmp, tiff, webp)");
  }
  return std::nullopt;
}

// Both ends belong to the range.
bool InRange(std::int64_t v, std::int64_t lo, std::int64_t hi) { return v >= lo && v <= hi; }

GroupCheck CheckAPIServer(const tConfigDataOutputApiServer& s) {
  if (!s.enabled) return std::nullopt;
  if (!InRange(s.port, 1024, 65535)) return Short(400, "API server port must be in the range 1024-65535");
  if (s.requireAuth) {
    if (lib::TrimSpace(s.authUsername).empty()) return Short(400, "Username is required if authentication is required");
    // Spaces around the password do not count towards its length: " abc " has 3 characters here
    // and is too short.
    const std::string_view password = lib::TrimSpace(s.authPassword);
    if (password.empty()) return Short(400, "Password is required if authentication is required");
    if (lib::RuneCount(password) < 8) return Short(400, "Password must be at least 8 characters");
  }
  return std::nullopt;
}

GroupCheck CheckAPIClient(const tConfigDataOutputApiClient& c) {
  if (!c.enabled) return std::nullopt;
  const std::string url = Trimmed(c.url);
  if (url.empty()) return Short(400, "API client URL is required");
  if (!IsURLReference(url)) return Short(400, "invalid API client URL address");
  // Compared trimmed and in upper case, so " put " is accepted as PUT.
  const std::string method = lib::ToUpperUnicode(lib::TrimSpace(c.method));
  if (method != "POST" && method != "PUT" && method != "PATCH") {
    return Short(400, "HTTP method must be POST, PUT or PATCH");
  }
  if (!InRange(c.timeout, 1, 300)) return Short(400, "timeout must be in the range 1-300 seconds");
  // With retries switched off, the count and the delay may hold any number, including 0.
  if (c.retryOnFailure) {
    if (!InRange(c.retryCount, 1, 10)) return Short(400, "number of retries must be in the range 1-10");
    if (!InRange(c.retryDelay, 1, 60)) return Short(400, "delay between attempts must be in the range 1-60 seconds");
  }
  return std::nullopt;
}

// The color alone tells whether a light was set. An empty color brings the default brightness with
// it, even over a brightness that was sent; with a color given, the brightness stays as it is, 0
// included.
template <class Light>
void DefaultLight(Light& light, std::string_view color, std::int64_t brightness) {
  if (!light.color.empty()) return;
  light.color = std::string(color);
  light.brightness = brightness;
}

// Works like the lights, with the frequency as the sign: 0 replaces both numbers, anything else
// leaves the duration alone.
template <class Buzzer>
void DefaultBuzzer(Buzzer& buzzer, std::int64_t frequency, std::int64_t duration) {
  if (buzzer.frequency != 0) return;
  buzzer.frequency = frequency;
  buzzer.duration = duration;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// True for empty text too, which is what lets "host:" pass with no port after the colon.
bool IsDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
bool IsSchemeChar(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return letter;
  return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The authority's port, when there is one, is digits (possibly none).
bool PortIsNumeric(std::string_view authority) {
  // Drops the user part first, so that the colon in "user:pw@host" is not taken for the start of a
  // port.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // An address in brackets holds colons of its own, so only the text after "]" is looked at:
  // "[::1]:8080" leaves ":8080", and "[::1]" leaves nothing and passes.
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return true;
    std::string_view rest = authority.substr(close + 1);
    if (rest.empty()) return true;
    return rest.front() == ':' && IsDigits(rest.substr(1));
  }
  const std::size_t colon = authority.rfind(':');
  return colon == std::string_view::npos || IsDigits(authority.substr(colon + 1));
}

}  // namespace

bool IsURLReference(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // The length is tested first, so that the two characters after "%" are read only when they
    // exist. "%2F" passes, while "%2G" and a closing "%2" do not.
    if (c == '%' && (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2]))) return false;
  }
  std::string_view rest = text.substr(0, text.find('#'));
  // An optional scheme: a letter, then letters, digits, "+", "-", ".", up to ":".
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == ':' && i > 0) {
      rest.remove_prefix(i + 1);
      break;
    }
    if (!IsSchemeChar(rest[i], i == 0)) break;
  }
  // Without "//" there is no authority and so no port to look at.
  if (!lib::StartsWith(rest, "//")) return true;
  rest.remove_prefix(2);
  return PortIsNumeric(rest.substr(0, rest.find_first_of("/?")));
}

// Looks at the request alone, so it can run before the configuration is locked. An empty name and
// one of spaces only get different messages, because the first test comes before trimming.
GroupCheck checkNewGroupRequest(const tConfigGroup& submitted) {
  if (submitted.name.empty()) return Standard(400, "group name is required");
  const std::string name = Trimmed(submitted.name);
  if (!NameLengthFits(name)) return Standard(400, "group name must be 1-40 characters");
  if (!MatchesPattern(ValidationPattern::kGroupName, name)) return Standard(400, std::string(kGroupNamePatternText));
  if (submitted.serverUrl.empty()) return Standard(400, "server URL is required");
  return std::nullopt;
}

// Needs the current groups. They must stay locked until the new group is added, or two creates of
// one name could both pass. The name is refused in the standard form, datasets and shortcuts in
// the short one.
GroupCheck checkNewGroupAgainst(const tConfigGroup& submitted, const std::vector<tConfigGroup>& groups) {
  if (NameTaken(groups, lib::TrimSpace(submitted.name), nullptr)) {
    return Standard(409, "a group with this name already exists");
  }
  if (auto r = CheckDatasets(submitted.datasourceCzEdoklady.datasets)) return r;
  return CheckShortcuts(submitted.desktop);
}

// Starts from an empty record and copies over what a create may set, so whatever is not named here
// is dropped, the color for one. A new setting has to be added here before a create can store it.
tConfigGroup newGroupFrom(const tConfigGroup& submitted, std::string uuid, lib::Time now) {
  tConfigGroup g;
  g.uuid = std::move(uuid);
  g.modifiedAt = now;
  g.name = Trimmed(submitted.name);
  g.serverUrl = TrimTrailingSlashes(submitted.serverUrl);
  g.validateServerCert = submitted.validateServerCert;

  g.datasourceMrz = submitted.datasourceMrz;
  // These four come along with the record copied above but are not a create's to set, so they are
  // reset. The language, terminal server and picture format keys below are treated the same way.
  g.datasourceMrz.deskoAutoTrigger = false;
  g.datasourceMrz.quendraAutoTrigger = false;
  g.datasourceMrz.defaultDataSet.clear();
  g.datasourceMrz.datasets.clear();

  const tConfigDatasourceCzEdoklady& ed = submitted.datasourceCzEdoklady;
  g.datasourceCzEdoklady.certificate = ed.certificate;
  g.datasourceCzEdoklady.virtualServicePrefix = ed.virtualServicePrefix;
  g.datasourceCzEdoklady.defaultDataSet = ed.defaultDataSet;
  g.datasourceCzEdoklady.datasets = ed.datasets;

  g.datasourceCzMojeId = submitted.datasourceCzMojeId;

  // Copied key by key, because pollingInterval, locale and callbackUrl are to keep the values of a
  // fresh record whatever was sent.
  const tConfigDatasourcePlMobywatel& pl = submitted.datasourcePlMobywatel;
  g.datasourcePlMobywatel.apiKey = pl.apiKey;
  g.datasourcePlMobywatel.serverUrl = pl.serverUrl;
  g.datasourcePlMobywatel.defaultDataset = pl.defaultDataset;
  g.datasourcePlMobywatel.sessionTimeout = pl.sessionTimeout;
  g.datasourcePlMobywatel.datasets = pl.datasets;

  g.datasourceEeSmartId = submitted.datasourceEeSmartId;
  g.datasourceFullpageScanner = submitted.datasourceFullpageScanner;
  g.datasourceMobileReader = submitted.datasourceMobileReader;
  g.onlineCheck = submitted.onlineCheck;

  g.addressValidation = submitted.addressValidation;
  g.addressValidation.nominatimLang.clear();
  g.addressValidation.mapyComLang.clear();
  g.addressValidation.googleGeocodingLang.clear();
  g.addressValidation.hereLang.clear();
  g.addressValidation.tomtomLang.clear();

  g.desktop = submitted.desktop;
  g.desktop.terminalServerEnabled = false;

  g.dataOutputFile = submitted.dataOutputFile;
  g.dataOutputFile.photoFormat.clear();
  g.dataOutputFile.signatureFormat.clear();
  g.dataOutputApiServer = submitted.dataOutputApiServer;
  g.dataOutputApiClient = submitted.dataOutputApiClient;

  // Comes last, so that it fills only what the copying left unset.
  applyGroupDefaults(g);
  return g;
}

GroupCheck checkGroupChange(const tConfigGroup& submitted, const tConfigGroup& stored,
                            const std::vector<tConfigGroup>& groups) {
  // An empty name means the stored one stays, so there is nothing to check.
  if (!submitted.name.empty()) {
    if (stored.name == "Default") {
      // Compared exactly, so "default" is refused as well. Sending "Default" back is accepted,
      // which lets a page return the whole record it was shown.
      if (submitted.name != "Default") return Short(403, "cannot change the name of the Default group");
    } else {
      const std::string name = Trimmed(submitted.name);
      if (!NameLengthFits(name)) return Short(400, "group name must be 1-40 characters");
      if (!MatchesPattern(ValidationPattern::kGroupName, name)) return Short(400, std::string(kGroupNamePatternText));
      if (NameTaken(groups, name, &stored.uuid)) return Short(409, "a group with this name already exists");
    }
  }
  if (auto r = CheckDatasets(submitted.datasourceCzEdoklady.datasets)) return r;
  if (auto r = CheckShortcuts(submitted.desktop)) return r;
  if (auto r = CheckFileOutput(submitted.dataOutputFile)) return r;
  if (auto r = CheckAPIServer(submitted.dataOutputApiServer)) return r;
  return CheckAPIClient(submitted.dataOutputApiClient);
}

// Works the other way round from newGroupFrom: everything submitted is taken, then the protected
// keys are put back. Only name, color and server URL fall back to the stored value when empty;
// another setting sent empty overwrites the stored one, unless a default fills it.
tConfigGroup changedGroupFrom(const tConfigGroup& submitted, const tConfigGroup& stored, lib::Time now) {
  tConfigGroup g = submitted;
  g.uuid = stored.uuid;
  g.modifiedAt = now;
  g.name = submitted.name.empty() ? stored.name : Trimmed(submitted.name);
  if (submitted.color.empty()) g.color = stored.color;
  g.serverUrl = submitted.serverUrl.empty() ? stored.serverUrl : TrimTrailingSlashes(submitted.serverUrl);
  // Taken from the stored group whatever the request says, so a change can neither set nor clear
  // these three.
  g.datasourcePlMobywatel.pollingInterval = stored.datasourcePlMobywatel.pollingInterval;
  g.datasourcePlMobywatel.locale = stored.datasourcePlMobywatel.locale;
  g.datasourcePlMobywatel.callbackUrl = stored.datasourcePlMobywatel.callbackUrl;
  applyGroupDefaults(g);
  return g;
}

// Shared by create and change. It replaces only values that count as unset or out of range, so
// running it again on its own result changes nothing.
void applyGroupDefaults(tConfigGroup& g) {
  tConfigDatasourceMRZ& mrz = g.datasourceMrz;
  // Covers 0 for a score that was left out as well as numbers outside the range: 59 and 101 both
  // become 80, while 60 and 100 stay.
  if (mrz.autoProcessMinScore < 60 || mrz.autoProcessMinScore > 100) mrz.autoProcessMinScore = 80;
  DefaultLight(mrz.quendraLedIdle, "#00FF00", 50);
  DefaultLight(mrz.quendraLedSuccess, "#0000FF", 80);
  DefaultLight(mrz.quendraLedError, "#FF0000", 80);
  DefaultBuzzer(mrz.quendraBuzzerSuccess, 2000, 200);
  DefaultBuzzer(mrz.quendraBuzzerError, 800, 500);

  tConfigDatasourceFullpageScanner& scan = g.datasourceFullpageScanner;
  if (scan.provider.empty()) scan.provider = "ACUANT_ASSUREID";
  if (scan.acuant.host.empty()) scan.acuant.host = "localhost";
  if (scan.acuant.httpPort == 0) scan.acuant.httpPort = 10300;
  if (scan.acuant.wsPort == 0) scan.acuant.wsPort = 10301;
  if (scan.quendra.rfidMode.empty()) scan.quendra.rfidMode = "none";
  DefaultLight(scan.quendra.ledIdle, "#00FF00", 50);
  DefaultLight(scan.quendra.ledSuccess, "#0000FF", 80);
  DefaultLight(scan.quendra.ledError, "#FF0000", 80);
  DefaultBuzzer(scan.quendra.buzzerSuccess, 2000, 200);
  DefaultBuzzer(scan.quendra.buzzerError, 800, 500);

  // Only 0 counts as unset here. There is no range as for the MRZ score, so 59 stays 59.
  if (g.datasourceMobileReader.autoProcessMinScore == 0) g.datasourceMobileReader.autoProcessMinScore = 80;
}

}  // namespace kestova::server
