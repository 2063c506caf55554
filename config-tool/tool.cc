/*
 * Reads, checks and writes the workstation's configuration record and runs the window operations
 * that change it. The record in Tool is filled from the file at start, then copied into the
 * window's edit fields. From there it changes in two ways: the save button takes the edit fields,
 * while a token is decoded, checked and, if it alters something sensitive, held until the user
 * confirms. Both end in saveConfig and report through the one status line. The data folder has to
 * be set before anything is loaded or saved, because the file's path is built from it.
 */
#include "config-tool/tool.h"

#include <sys/stat.h>

#include <boost/url/parse.hpp>
#include <cerrno>
#include <utility>

#include "lib/base64.h"
#include "lib/fs.h"
#include "lib/json.h"
#include "lib/record_builder.h"
#include "lib/text.h"

namespace kestova::configtool {

namespace {

constexpr unsigned kDirMode = 0755;
constexpr unsigned kFileMode = 0644;

// The messages of one address check, by failing step.
struct URLMessages {
  const char* syntax;
  const char* scheme;
  const char* authority;
};

constexpr URLMessages kSaveMessages = {
    "Chyba: Neplatný formát URL adresy",
    "Chyba: URL musí začínat http:// nebo https://",
    "Chyba: URL musí obsahovat platnou adresu serveru",
};
constexpr URLMessages kTokenMessages = {
    "Chyba: Token obsahuje neplatný formát URL",
    "Chyba: URL v tokenu musí začínat http:// nebo https://",
    "Chyba: URL v tokenu musí obsahovat platnou adresu serveru",
};

// The message of a failed check; nullptr when the address passes.
const char* URLCheckMessage(std::string_view url, const URLMessages& m) {
  switch (checkServerURL(url)) {
    case URLCheck::kOK:
      return nullptr;
    case URLCheck::kSyntax:
      return m.syntax;
    case URLCheck::kScheme:
      return m.scheme;
    case URLCheck::kAuthority:
      return m.authority;
  }
  // Reached only by a value outside the enum; it still counts as a failure, since nullptr would
  // mean the address passed.
  return m.syntax;
}

// A folder that is missing is made, its parents first; one that exists
// (or that another process made meanwhile) is fine.
lib::Status MakeDirs(const std::string& dir) {
  // Also ends the recursion for odd input: an empty path has no parent to make.
  if (dir.empty()) return lib::SysError("mkdir", dir, ENOENT);
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return lib::SysError("mkdir", dir, ENOTDIR);
  }
  // "/a/b/c" recurses to "/a/b", then "/a", whose only slash is at 0, so the root is never asked
  // for. A relative "a/b" stops at "a", which has no slash.
  if (const auto slash = dir.find_last_of('/'); slash != std::string::npos && slash > 0) {
    if (auto parent = MakeDirs(dir.substr(0, slash)); !parent.ok()) return parent;
  }
  if (::mkdir(dir.c_str(), kDirMode) != 0) {
    // Kept at once, because the stat below may overwrite errno.
    const int e = errno;
    // Besides a race, this accepts a trailing slash: for "/a/b/" the parent step has already made
    // "/a/b", so mkdir reports EEXIST for a folder that is there.
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return lib::SysError("mkdir", dir, e);
  }
  return {};
}

// The status line of a failed save; one refused for want of rights says
// who may save (the file is root's).
std::string SaveErrorMessage(const lib::Error& err) {
  const std::string& text = err.message();
  std::string msg = "Chyba při ukládání: " + text;
  // The cause is recognised by its text at the end of the message. The size test comes first
  // because the subtraction would wrap around for a message shorter than the cause.
  for (int e : {EACCES, EPERM}) {
    const std::string cause = lib::ErrnoText(e);
    if (text.size() >= cause.size() && text.compare(text.size() - cause.size(), cause.size(), cause) == 0) {
      return msg + " – uložení vyžaduje oprávnění root";
    }
  }
  return msg;
}

// JSON texts begin with their value: the parser would skip a byte-order
// mark, which no JSON text may hold.
lib::Status NoByteOrderMark(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return lib::Error("invalid JSON at offset 0: byte-order mark");
  return {};
}

}  // namespace

// An alpha of 220 out of 255 lets about 14% of the window show through behind a dialog, in both
// modes.
AppStyles initStyles(bool darkMode) {
  if (darkMode) {
    return AppStyles{
        .PrimaryButton = {{0, 120, 215, 255}, {0, 0, 0, 255}},
        .SecondaryButton = {{100, 100, 100, 255}, {230, 230, 230, 255}},
        .InputBackground = {42, 40, 46, 255},
        .MutedText = {150, 150, 150, 255},
        .SuccessText = {0, 200, 0, 255},
        .ErrorText = {255, 100, 100, 255},
        .DialogOverlay = {0, 0, 0, 220},
    };
  }
  return AppStyles{
      .PrimaryButton = {{0, 100, 200, 255}, {255, 255, 255, 255}},
      .SecondaryButton = {{100, 100, 100, 255}, {255, 255, 255, 255}},
      .InputBackground = {245, 240, 250, 255},
      .MutedText = {100, 100, 100, 255},
      .SuccessText = {0, 150, 0, 255},
      .ErrorText = {200, 0, 0, 255},
      .DialogOverlay = {0, 0, 0, 220},
  };
}

Palette themePalette(bool darkMode) {
  if (darkMode) return Palette{{28, 27, 31, 255}, {230, 225, 229, 255}, {74, 104, 140, 255}, {255, 255, 255, 255}};
  return Palette{{254, 247, 255, 255}, {29, 27, 32, 255}, {63, 81, 181, 255}, {255, 255, 255, 255}};
}

std::string Tool::configPath() const { return dataDir + "/" + std::string(clientconfig::kConfigFileName); }

lib::Status initDataDir(Tool& tool, const std::string& dir) {
  // Set before the folder is made, so configPath() gives the intended path even when this fails.
  tool.dataDir = dir;
  if (auto st = MakeDirs(dir); !st.ok()) return lib::Errorf("failed to create data directory: %w", st.error());
  return {};
}

lib::Status loadConfig(Tool& tool) {
  // Start from defaults, so a missing or unreadable file doesn't leave values of an earlier load
  // behind.
  tool.Config = clientconfig::tConfig{};
  auto text = lib::ReadFile(tool.configPath());
  if (!text.ok()) {
    if (lib::Is(text.error(), lib::ErrNotExist())) return {};
    return lib::Errorf("failed to open config file: %w", text.error());
  }
  if (auto st = NoByteOrderMark(*text); !st.ok()) return lib::Errorf("failed to decode config: %w", st.error());
  auto v = json::ParseFirst(*text);
  if (!v.ok()) return lib::Errorf("failed to decode config: %w", v.error());
  if (auto st = lib::FromValue(*v, tool.Config); !st.ok()) {
    return lib::Errorf("failed to decode config: %w", st.error());
  }
  tool.Config.ServerURL = std::string(lib::TrimSpace(tool.Config.ServerURL));
  return {};
}

lib::Status saveConfig(Tool& tool) {
  // Trimmed in the record itself, so memory and file hold the same address.
  tool.Config.ServerURL = std::string(lib::TrimSpace(tool.Config.ServerURL));
  auto text = lib::ToJSON(tool.Config, /*indent=*/true);
  if (!text.ok()) return lib::Errorf("failed to marshal config: %w", text.error());
  if (auto st = lib::WriteFileAtomic(tool.configPath(), *text, kFileMode); !st.ok()) {
    return lib::Errorf("failed to write config file: %w", st.error());
  }
  return {};
}

URLCheck checkServerURL(std::string_view url) {
  // Parsed as a reference, not as a full URI, so that an address without a scheme, such as
  // "example.com", gets as far as the scheme check and its clearer message. "srv:9290" ends there
  // too, as "srv" is read as its scheme. An empty text parses as well and fails as kScheme, so
  // callers that allow an empty address must skip this check.
  auto u = boost::urls::parse_uri_reference(url);
  if (!u) return URLCheck::kSyntax;
  // After an authority the path is empty or begins with "/": Boost.URL
  // stops the port at its last digit ("h:80a" would be port 80, path "a").
  if (const std::string_view path = u->encoded_path(); u->has_authority() && !path.empty() && path.front() != '/') {
    return URLCheck::kSyntax;
  }
  const std::string_view scheme = u->scheme();
  if (!lib::EqualFoldAscii(scheme, "http") && !lib::EqualFoldAscii(scheme, "https")) return URLCheck::kScheme;
  // A port alone names no server.
  if (!u->has_authority() || u->encoded_host().empty()) return URLCheck::kAuthority;
  return URLCheck::kOK;
}

const lib::RecordInfo& ConfigToken::Describe() {
  using Self = ConfigToken;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("ConfigToken")
                                          .KESTOVA_FIELD(ServerURL, "serverUrl", kAlways)
                                          .KESTOVA_FIELD(GroupUUID, "groupUuid", kAlways)
                                          .KESTOVA_FIELD(ValidateCert, "validateCert", kAlways)
                                          .Build();
  return info;
}

lib::Result<ConfigToken> decodeToken(std::string_view text) {
  const std::string_view trimmed = lib::TrimSpace(text);
  // Tested after trimming, so a token of blanks alone gets this message and not a decoding error.
  if (trimmed.empty()) return lib::Error("Token je prázdný");
  std::string joined;
  joined.reserve(trimmed.size());
  for (char c : trimmed) {
    // Only line breaks are dropped; other characters inside the token go on to the decoder.
    if (c != '\r' && c != '\n') joined.push_back(c);
  }
  auto raw = lib::Base64Decode(joined);
  if (!raw.ok()) return lib::Error("Chyba při dekódování tokenu: " + raw.error().message());
  ConfigToken token;
  lib::Status st = NoByteOrderMark(*raw);
  if (st.ok()) st = lib::FromJSON(*raw, token);
  if (!st.ok()) {
    return lib::Error("Chyba při parsování tokenu: " + st.error().message());
  }
  return token;
}

// The edit fields are copies taken here, so loadConfig must run first. The Tool is held by
// reference and must outlive the UI.
UI::UI(Tool& t, AppStyles s, bool darkMode)
    : tool(t), styles(s), isDarkMode(darkMode), serverURLEditor(t.Config.ServerURL),
      validateCert(t.Config.ValidateCert), statusColor(s.SuccessText) {}

void UI::setStatus(std::string message, bool success) {
  statusMessage = std::move(message);
  statusColor = success ? styles.SuccessText : styles.ErrorText;
}

void UI::handleSave() {
  const std::string url(lib::TrimSpace(serverURLEditor));
  // An empty address is allowed and clears the stored one.
  if (!url.empty()) {
    if (const char* msg = URLCheckMessage(url, kSaveMessages)) {
      setStatus(msg, false);
      return;
    }
  }
  tool.Config.ServerURL = url;
  tool.Config.ValidateCert = validateCert;
  if (auto st = saveConfig(tool); !st.ok()) {
    setStatus(SaveErrorMessage(st.error()), false);
    return;
  }
  setStatus("Konfigurace byla úspěšně uložena", true);
}

void UI::handleToken() {
  // Closed whatever the outcome; errors appear in the status line, not in the dialog.
  showTokenDialog = false;
  auto token = decodeToken(tokenEditor);
  if (!token.ok()) {
    setStatus(token.error().message(), false);
    return;
  }
  if (!token->ServerURL.empty()) {
    if (const char* msg = URLCheckMessage(token->ServerURL, kTokenMessages)) {
      setStatus(msg, false);
      return;
    }
  }
  // Compared with the record, not with the edit field, so text typed but not saved plays no part.
  // The comparison is exact: a difference in letter case alone also asks.
  const bool newAddress = !token->ServerURL.empty() && token->ServerURL != tool.Config.ServerURL;
  // Only switching the check from on to off asks; a token that switches it on and keeps the
  // address is applied at once.
  const bool checkOff = !token->ValidateCert && tool.Config.ValidateCert;
  if (newAddress || checkOff) {
    pendingToken = std::move(*token);
    showTokenConfirm = true;
    return;
  }
  applyToken(*token);
}

// Call only while showTokenConfirm is set: pendingToken was checked by handleToken and isn't
// checked again here. A default one would switch the certificate check off.
void UI::confirmToken() {
  showTokenConfirm = false;
  applyToken(pendingToken);
}

void UI::cancelToken() {
  showTokenConfirm = false;
  setStatus("Token nebyl použit", false);
}

std::string UI::confirmAddressLine() const {
  // A token without an address can still ask because of the certificate check; the line then shows
  // the current address, which stays.
  const std::string& url = pendingToken.ServerURL.empty() ? tool.Config.ServerURL : pendingToken.ServerURL;
  return "Nová adresa serveru: " + url;
}

std::string UI::confirmWarningLine() const {
  // The same condition as checkOff in handleToken, since the record doesn't change while the
  // question is open.
  if (pendingToken.ValidateCert || !tool.Config.ValidateCert) return "";
  return "Upozornění: ověřování TLS certifikátu bude vypnuto";
}

void UI::applyToken(const ConfigToken& token) {
  if (!token.ServerURL.empty()) {
    tool.Config.ServerURL = token.ServerURL;
    // The edit fields follow the record; otherwise the next press of the save button would write
    // the old values back over the token's.
    serverURLEditor = token.ServerURL;
  }
  tool.Config.ValidateCert = token.ValidateCert;
  validateCert = token.ValidateCert;
  if (auto st = saveConfig(tool); !st.ok()) {
    setStatus(SaveErrorMessage(st.error()), false);
    return;
  }
  setStatus("Konfigurace nastavena z tokenu a uložena", true);
}

}  // namespace kestova::configtool
