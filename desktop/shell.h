// The desktop program's shell on GTK: the transaction and QR-print windows,
// the tray (Ayatana AppIndicator, a GtkStatusIcon where no status-notifier
// host runs), notifications through libnotify, the system theme and quit.
//
//   int main(int argc, char** argv) {
//     return desktop::RunMain(argc, argv, {.RunToolkit = desktop::RunToolkitApp});
//   }
//
// Every GTK and WebKit call runs on the UI loop's thread; the shell's
// methods may be called from any thread and hand their work to it.
#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "desktop/app.h"
#include "desktop/theme.h"
#include "desktop/webview/webview.h"
#include "lib/context.h"

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkStatusIcon GtkStatusIcon;
typedef struct _GSettings GSettings;
typedef struct _GDBusConnection GDBusConnection;

namespace kestova::desktop {

inline constexpr std::string_view kTransactionTitle = "Pellion Kestova - Zpracování dokladu";
inline constexpr std::string_view kPrintTitle = "Pellion Kestova - Tisk QR kódu";
inline constexpr std::string_view kSupportProgram = "pellion-support";

struct ShellOptions {
  std::span<const webview::Asset> pages;  // none: the built-in pages
  webview::HttpHandler whttp;             // "/whttp"; none: 404
  std::map<std::uint32_t, webview::Method> methods;
  std::string programDir;  // where the support program is looked for; none: that of /proc/self/exe
};

class GtkShell final : public Shell {
 public:
  // On the UI loop's thread, after the toolkit is initialised.
  GtkShell(App& app, webview::Loop& loop, ShellOptions opts);
  ~GtkShell() override;

  // Shell
  lib::Status windowTransactionShow(bool show, const std::string& view) override;
  bool windowTransactionClosingGet() override;
  bool windowTransactionExists() override { return transaction_.load() != nullptr; }
  void emitTransactionEvent(const std::string& name, const EventData& data) override;
  void updateTrayTooltip() override;
  void showSystemNotification(const std::string& title, const std::string& text) override;
  void quitApplication() override;
  std::pair<int, int> screenSize() override;
  void windowTransactionClose() override;
  void windowPrintClose() override;

  lib::Status windowPrintShow();
  void windowTransactionClosingSet(bool closing);
  // Lifts the window with this title (else the first one whose title holds
  // "Pellion Kestova") above the others; on the loop's thread.
  void forceWindowToTop(const std::string& title);

  // The tray with its menu; on the loop's thread.
  void buildTray();
  // Follows the colour mode; on the loop's thread.
  void startThemeMonitor();
  // The colour mode changed; on the loop's thread.
  void themeChanged();
  // Starts the support program beside the program.
  void startSupportProgram();

  webview::Loop& loop() { return loop_; }
  webview::Application& application() { return *webapp_; }
  // Read on the loop's thread only.
  webview::Window* transactionWindow() const { return transaction_.load(); }
  webview::Window* printWindow() const { return print_.load(); }
  std::string trayTooltipText() const;
  bool supportEntryShown() const { return supportShown_; }
  // The status icon's tooltip, "" without one; on the loop's thread.
  std::string statusIconTooltip() const;
  // Runs inside the transaction window's closing hook, with the flag set (tests).
  std::function<void()> closingProbe;

  // Internal: the status-icon fallback of the indicator.
  GtkStatusIcon* makeStatusIcon();
  void dropStatusIcon(GtkStatusIcon* icon);

 private:
  lib::Status showTransactionOnLoop(bool show, const std::string& view);
  lib::Status showPrintOnLoop();
  void transactionClosing();
  void bringToTopLater(unsigned ms, std::string title);
  std::string iconPath(std::string_view name) const;
  void writeIcons();

  App& app_;
  webview::Loop& loop_;
  ShellOptions opts_;
  std::unique_ptr<webview::Application> webapp_;

  // Set and cleared on the loop's thread; read by any.
  std::atomic<webview::Window*> transaction_{nullptr};
  std::atomic<webview::Window*> print_{nullptr};

  std::mutex closingMu_;  // the closing flag's own lock
  bool closing_ = false;  // guarded by closingMu_

  std::mutex notifyMu_;        // one notification at a time
  bool notifyReady_ = false;   // guarded by notifyMu_

  // Tray state, on the loop's thread.
  AppIndicator* indicator_ = nullptr;
  GDBusConnection* sessionBus_ = nullptr;  // the shared session bus, open before the indicator
  GtkStatusIcon* statusIcon_ = nullptr;
  void* menu_ = nullptr;
  bool supportShown_ = false;
  std::string iconDir_;

  mutable std::mutex tooltipMu_;
  std::string tooltip_;            // guarded by tooltipMu_
  std::atomic<bool> trayReady_{false};

  GSettings* interfaceSettings_ = nullptr;
};

// Whether the desktop's colour scheme prefers dark (no schema: light).
bool IsDarkMode();
// The pages' colours: the colour mode with the fallback accent.
SystemColors GetSystemColors();

// Runs the program on the toolkit until it quits; none (the caller runs
// without windows) when KESTOVA_DESKTOP_HEADLESS is "1"; 1 after the error
// line "----Error running app: %s" when no display can be opened.
std::optional<int> RunToolkitApp(App& app, const sigset_t& stopSignals);

// The shell's run: watcher, server link, theme, tray, then the UI loop;
// the clean-up after it. Returns the exit code. With `stopSignals` one of
// them ends the loop too.
int appInit(App& app, GtkShell& shell, const sigset_t* stopSignals);

}  // namespace kestova::desktop
