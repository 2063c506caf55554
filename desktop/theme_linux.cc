// The colour mode from the desktop's settings (org.gnome.desktop.interface
// "color-scheme"), and its monitor: a change reloads the visible
// transaction window's page.
#include <gio/gio.h>

#include "desktop/shell.h"
#include "logging/logger.h"

namespace kestova::desktop {

namespace {

constexpr const char* kInterfaceSchema = "org.gnome.desktop.interface";
constexpr const char* kColorScheme = "color-scheme";

// The settings of the interface schema; null when it is not installed or
// lacks the key.
GSettings* InterfaceSettings() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return nullptr;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, kInterfaceSchema, TRUE);
  if (schema == nullptr) return nullptr;
  const bool hasKey = g_settings_schema_has_key(schema, kColorScheme);
  GSettings* settings = hasKey ? g_settings_new_full(schema, nullptr, nullptr) : nullptr;
  g_settings_schema_unref(schema);
  return settings;
}

bool PrefersDark(GSettings* settings) {
  gchar* scheme = g_settings_get_string(settings, kColorScheme);
  const bool dark = scheme != nullptr && std::string_view(scheme) == "prefer-dark";
  g_free(scheme);
  return dark;
}

}  // namespace

bool IsDarkMode() {
  GSettings* settings = InterfaceSettings();
  if (settings == nullptr) return false;
  const bool dark = PrefersDark(settings);
  g_object_unref(settings);
  return dark;
}

// The desktop offers no accent colour here: the fallback colours.
SystemColors GetSystemColors() { return systemColors(IsDarkMode(), std::nullopt); }

void GtkShell::startThemeMonitor() {
  interfaceSettings_ = InterfaceSettings();
  if (interfaceSettings_ == nullptr) {
    app_.log->Warn("Theme: no desktop interface settings, the colour mode stays light");
    return;
  }
  (void)PrefersDark(interfaceSettings_);  // a key read once is then followed
  g_signal_connect(interfaceSettings_, "changed::color-scheme", G_CALLBACK(+[](GSettings*, gchar*, gpointer self) {
                     auto* shell = static_cast<GtkShell*>(self);
                     shell->themeChanged();
                   }),
                   this);
}

void GtkShell::themeChanged() {
  app_.log->Info("System theme changed, reloading colors");
  webview::Window* w = transaction_.load();
  if (w != nullptr && w->IsVisible()) w->Eval("window.location.reload()");
}

}  // namespace kestova::desktop
