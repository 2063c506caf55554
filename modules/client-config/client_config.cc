/*
 * Maps the workstation settings between C++ records and JSON text, and tidies what its programs
 * take from their two shared files. Each Describe returns the field table of its record, which
 * ties a member to its JSON key, so no record needs parsing code of its own. Reading goes from
 * text through json::ParseFirst to a value and from there into the record; writing goes from the
 * record through lib::ToJSON. The tables nest, so JSONDriverConfig reaches down to single LEDs and
 * buzzers. Apart from these tables, nothing here keeps state between calls.
 */
#include "client-config/client_config.h"

#include "lib/json.h"
#include "lib/record_builder.h"
#include "lib/text.h"

namespace kestova::clientconfig {

// The table is a function-local static: the first call builds it, C++ guards that step against
// concurrent first calls, and later calls return the same object. The reference therefore stays
// valid until static objects are destroyed at exit. The other Describe functions follow the same
// pattern.
const lib::RecordInfo& tConfig::Describe() {
  using Self = tConfig;
  // kAlways writes a key even when its value is empty or false, while kOmitEmpty leaves out
  // logLevel when the string is empty. DriverConfigText relies on this difference.
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("tConfig")
                                          .KESTOVA_FIELD(ServerURL, "serverUrl", kAlways)
                                          .KESTOVA_FIELD(ValidateCert, "validateCert", kAlways)
                                          .KESTOVA_FIELD(LogLevel, "logLevel", kOmitEmpty)
                                          .Build();
  return info;
}

lib::Status DecodeConfig(std::string_view text, tConfig& cfg) {
  // The first JSON value, as the server reads its own file: bytes an editor
  // or a half-finished write left behind it change nothing.
  auto v = json::ParseFirst(text);
  // A text that does not begin with a complete JSON value ends here, before cfg is touched, so the
  // caller's defaults stay whole.
  if (!v.ok()) return v.error();
  // The status is kept instead of returned at once, so that the trim below also reaches a
  // ServerURL that was read before a later key failed, for example a good serverUrl followed by a
  // validateCert of "yes".
  lib::Status st = lib::FromValue(*v, cfg);
  cfg.ServerURL = std::string(lib::TrimSpace(cfg.ServerURL));
  return st;
}

// Encodes a fresh record, not cfg itself: LogLevel stays at its empty default and its key drops
// out, whatever cfg holds. A member added to tConfig must be copied here too, or the text shows
// its default or, with kOmitEmpty, no key.
std::string DriverConfigText(const tConfig& cfg) {
  tConfig written;
  // Trimmed here as well, because cfg may be filled by hand and never have passed through
  // DecodeConfig.
  written.ServerURL = std::string(lib::TrimSpace(cfg.ServerURL));
  written.ValidateCert = cfg.ValidateCert;
  // Nothing in the record can fail to encode (no doubles, no times).
  return lib::ToJSON(written, /*indent=*/true).value() + "\n";
}

// Trims first, then tests the length, then cuts. "  abc \n" has seven bytes but only three after
// the trim, so it gives "". Length is the only test: the id need not look like a GUID.
std::string DeviceIDFromText(std::string_view text) {
  // Both limits count bytes, not characters. A GUID of 32 digits and 4 hyphens fills the upper one
  // exactly.
  constexpr std::size_t kMaxIDBytes = 36;
  constexpr std::size_t kMinIDBytes = 4;
  const std::string_view id = lib::TrimSpace(text);
  if (id.size() < kMinIDBytes) return "";
  // substr stops at the end of the view, so an id of 4 to 36 bytes comes back whole, while one of
  // 41 loses its last five.
  return std::string(id.substr(0, kMaxIDBytes));
}

// The order in the table is the order of the keys in the text. The order in the struct counts too,
// since callers fill it by position, as in {"#0000FF", 20}.
const lib::RecordInfo& LEDConfig::Describe() {
  using Self = LEDConfig;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("LEDConfig")
                                          .KESTOVA_FIELD(color, "color", kAlways)
                                          .KESTOVA_FIELD(brightness, "brightness", kAlways)
                                          .Build();
  return info;
}

const lib::RecordInfo& BuzzerConfig::Describe() {
  using Self = BuzzerConfig;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("BuzzerConfig")
                                          .KESTOVA_FIELD(frequency, "frequency", kAlways)
                                          .KESTOVA_FIELD(duration, "duration", kAlways)
                                          .Build();
  return info;
}

const lib::RecordInfo& DeskoConfig::Describe() {
  using Self = DeskoConfig;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("DeskoConfig")
                                          .KESTOVA_FIELD(enabled, "enabled", kAlways)
                                          .KESTOVA_FIELD(autoTrigger, "autoTrigger", kAlways)
                                          .Build();
  return info;
}

// Each LED and buzzer member becomes an object laid out by its own record's table. An untouched
// record still writes all seven keys, with empty colors and zeros inside, so the shape of the text
// does not depend on enabled.
const lib::RecordInfo& QuendraConfig::Describe() {
  using Self = QuendraConfig;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("QuendraConfig")
                                          .KESTOVA_FIELD(enabled, "enabled", kAlways)
                                          .KESTOVA_FIELD(autoTrigger, "autoTrigger", kAlways)
                                          .KESTOVA_FIELD(ledIdle, "ledIdle", kAlways)
                                          .KESTOVA_FIELD(ledSuccess, "ledSuccess", kAlways)
                                          .KESTOVA_FIELD(ledError, "ledError", kAlways)
                                          .KESTOVA_FIELD(buzzerSuccess, "buzzerSuccess", kAlways)
                                          .KESTOVA_FIELD(buzzerError, "buzzerError", kAlways)
                                          .Build();
  return info;
}

const lib::RecordInfo& InputMRZConfig::Describe() {
  using Self = InputMRZConfig;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("InputMRZConfig")
                                          .KESTOVA_FIELD(desko, "desko", kAlways)
                                          .KESTOVA_FIELD(quendra, "quendra", kAlways)
                                          .Build();
  return info;
}

// httpPort and wsPort have the same type and stand side by side, so swapping them in a positional
// initializer still compiles.
const lib::RecordInfo& AcuantConfig::Describe() {
  using Self = AcuantConfig;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("AcuantConfig")
                                          .KESTOVA_FIELD(enabled, "enabled", kAlways)
                                          .KESTOVA_FIELD(host, "host", kAlways)
                                          .KESTOVA_FIELD(httpPort, "httpPort", kAlways)
                                          .KESTOVA_FIELD(wsPort, "wsPort", kAlways)
                                          .KESTOVA_FIELD(autoTrigger, "autoTrigger", kAlways)
                                          .Build();
  return info;
}

const lib::RecordInfo& FullpageScannerConfig::Describe() {
  using Self = FullpageScannerConfig;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("FullpageScannerConfig")
                                          .KESTOVA_FIELD(acuant, "acuant", kAlways)
                                          .Build();
  return info;
}

const lib::RecordInfo& JSONDriverConfig::Describe() {
  using Self = JSONDriverConfig;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("JSONDriverConfig")
                                          .KESTOVA_FIELD(inputMrz, "inputMrz", kAlways)
                                          .KESTOVA_FIELD(fullpageScanner, "fullpageScanner", kAlways)
                                          .Build();
  return info;
}

// The string in the table, not the member's name, is what appears in the text: PEM is written as
// "pem". Renaming a member is harmless to stored texts, changing its string is not.
const lib::RecordInfo& JSONCertificate::Describe() {
  using Self = JSONCertificate;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("JSONCertificate")
                                          .KESTOVA_FIELD(PEM, "pem", kAlways)
                                          .KESTOVA_FIELD(Key, "key", kAlways)
                                          .Build();
  return info;
}

// TLSVersions and Certificates are optional, which keeps a list that was not given apart from an
// empty one.
const lib::RecordInfo& JSONAPIServerConfig::Describe() {
  using Self = JSONAPIServerConfig;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("JSONAPIServerConfig")
                                          .KESTOVA_FIELD(Enabled, "enabled", kAlways)
                                          .KESTOVA_FIELD(Port, "port", kAlways)
                                          .KESTOVA_FIELD(LegacyMode, "legacyMode", kAlways)
                                          .KESTOVA_FIELD(LegacyDefaultDatasetUUID, "legacyDefaultDatasetUuid", kAlways)
                                          .KESTOVA_FIELD(RequireAuth, "requireAuth", kAlways)
                                          .KESTOVA_FIELD(AuthUsername, "authUsername", kAlways)
                                          .KESTOVA_FIELD(AuthPassword, "authPassword", kAlways)
                                          .KESTOVA_FIELD(RequireClientCert, "requireClientCert", kAlways)
                                          .KESTOVA_FIELD(ClientCertCaPem, "clientCertCaPem", kAlways)
                                          .KESTOVA_FIELD(TLSVersions, "tlsVersions", kAlways)
                                          .KESTOVA_FIELD(Certificates, "certificates", kAlways)
                                          .Build();
  return info;
}

const lib::RecordInfo& JSONConfig::Describe() {
  using Self = JSONConfig;
  static const lib::RecordInfo info =
      lib::RecordBuilder<Self>("JSONConfig")
          .KESTOVA_FIELD(GroupName, "groupName", kAlways)
          .KESTOVA_FIELD(WindowsHotkeyEnabled, "windowsHotkeyEnabled", kAlways)
          .KESTOVA_FIELD(WindowsHotkey, "windowsHotkey", kAlways)
          .KESTOVA_FIELD(MacOsHotkeyEnabled, "macOsHotkeyEnabled", kAlways)
          .KESTOVA_FIELD(MacOsHotkey, "macOsHotkey", kAlways)
          .KESTOVA_FIELD(Language, "language", kAlways)
          .KESTOVA_FIELD(AlwaysOnTop, "alwaysOnTop", kAlways)
          .KESTOVA_FIELD(MinimizeOnTransactionStart, "minimizeOnTransactionStart", kAlways)
          .KESTOVA_FIELD(CloseTransactionOnEsc, "closeTransactionOnEsc", kAlways)
          .KESTOVA_FIELD(APIServer, "apiServer", kAlways)
          .Build();
  return info;
}

}  // namespace kestova::clientconfig
