/*
 * Holds the JSON field tables for the desktop program's settings. JSONConfig contains a
 * JSONAPIServerConfig, which may contain a list of JSONCertificate, and the JSON code in lib
 * handles each level by that record's table. The tables are the only state, each built on the
 * first call of its Describe.
 */
#include "clientconfig/clientconfig.h"
#include "lib/record_builder.h"

namespace kestova::clientconfig {

const lib::RecordInfo& JSONCertificate::Describe() {
  using Self = JSONCertificate;
  // Built once and shared by later calls, so callers get a reference they must not free.
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("JSONCertificate")
                                          .KESTOVA_FIELD(PEM, "pem", kAlways)
                                          .KESTOVA_FIELD(Key, "key", kAlways)
                                          .Build();
  return info;
}

// The keys are a contract between writer and reader, and their spelling can differ from the
// member's: LegacyDefaultDatasetUUID is written as "legacyDefaultDatasetUuid". A change here has
// to reach both sides together.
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

// The hotkey settings of both platforms are written regardless of where the text is read, so one
// text serves Windows and macOS. APIServer comes last, as a nested object with its own table.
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
