#include "desktop/shell.h"

#include <dlfcn.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "desktop/entry.h"
#include "desktop/grpc.h"
#include "desktop/helpers.h"
#include "desktop/hotkey.h"
#include "desktop/services.h"
#include "lib/fs.h"
#include "lib/json.h"
#include "logging/logger.h"
#include "servicectl/systemd.h"

std::span<const kestova::webview::Asset> KestovaPages();
std::span<const kestova::webview::Asset> KestovaIcons();

namespace kestova::desktop {

namespace {

constexpr std::string_view kStartEntry = "Zahájit ověření";

// The shell whose indicator asks for its fallback (one per process).
std::atomic<GtkShell*> g_indicatorShell{nullptr};

std::string ProgramDir() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string path(buf, static_cast<std::size_t>(n));
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// A regular file that this user may run; a folder of that name does not count.
bool IsRunnableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The session part of the browser data folder: the login session's id when
// it is a plain name, else 0.
std::string SessionID(const App& app) {
  auto id = app.getenv("XDG_SESSION_ID");
  if (!id || id->empty() || id->size() > 64) return "0";
  for (char c : *id) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return "0";
  }
  return *id;
}

GdkPixbuf* PixbufOf(std::string_view png) {
  GInputStream* in = g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr);
  GdkPixbuf* pb = gdk_pixbuf_new_from_stream(in, nullptr, nullptr);
  g_object_unref(in);
  return pb;
}

std::string_view IconData(std::string_view name) {
  for (const webview::Asset& a : KestovaIcons()) {
    if (a.path == name) return a.content;
  }
  return {};
}

}  // namespace

}  // namespace kestova::desktop

// ---- The indicator's fallback hook, ours: a GtkStatusIcon that carries
// the tooltip and opens the transaction window on a double click.
namespace {

GtkStatusIcon* IndicatorFallback(AppIndicator*) {
  kestova::desktop::GtkShell* shell = kestova::desktop::g_indicatorShell.load();
  return shell ? shell->makeStatusIcon() : nullptr;
}

void IndicatorUnfallback(AppIndicator*, GtkStatusIcon* icon) {
  kestova::desktop::GtkShell* shell = kestova::desktop::g_indicatorShell.load();
  if (shell) shell->dropStatusIcon(icon);
}

// The class's hook is replaced before the first indicator is made.
void InstallIndicatorFallback() {
  auto* k = static_cast<AppIndicatorClass*>(g_type_class_ref(APP_INDICATOR_TYPE));
  k->fallback = IndicatorFallback;
  k->unfallback = IndicatorUnfallback;
}

constexpr const char* kNotifierWatcher = "org.kde.StatusNotifierWatcher";

}  // namespace

// The indicator library (libayatana-appindicator 0.5) asks for its session
// bus twice when an indicator is made: for its watch of the status-notifier
// watcher's name and for itself, each answered from a worker thread. When
// the name is seen, it makes the watcher's proxy with its own connection,
// not with the one the watch hands it; on a busy machine the watch's answer
// and the name's owner can come before its own connection, and the proxy is
// then asked for with none ("g_dbus_proxy_new: assertion 'G_IS_DBUS_CONNECTION
// (connection)' failed"): the item is never registered and never falls back
// to the status icon. That request is given the session bus, the connection
// both answers carry, so the item registers once the library has its own.
// The program's definition comes before GIO's for the library's calls; every
// other proxy is made as asked.
extern "C" void g_dbus_proxy_new(GDBusConnection* connection, GDBusProxyFlags flags, GDBusInterfaceInfo* info,
                                 const gchar* name, const gchar* object_path, const gchar* interface_name,
                                 GCancellable* cancellable, GAsyncReadyCallback callback, gpointer user_data) {
  using ProxyNew = void (*)(GDBusConnection*, GDBusProxyFlags, GDBusInterfaceInfo*, const gchar*, const gchar*,
                            const gchar*, GCancellable*, GAsyncReadyCallback, gpointer);
  static const auto real = reinterpret_cast<ProxyNew>(::dlsym(RTLD_NEXT, "g_dbus_proxy_new"));
  GDBusConnection* session = nullptr;
  if (connection == nullptr && g_strcmp0(name, kNotifierWatcher) == 0 &&
      g_strcmp0(interface_name, kNotifierWatcher) == 0) {
    session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    connection = session;
  }
  real(connection, flags, info, name, object_path, interface_name, cancellable, callback, user_data);
  if (session != nullptr) g_object_unref(session);
}

namespace kestova::desktop {

GtkShell::GtkShell(App& app, webview::Loop& loop, ShellOptions opts) : app_(app), loop_(loop), opts_(std::move(opts)) {
  if (opts_.programDir.empty()) opts_.programDir = ProgramDir();
  const std::string dataPath = app_.userDataPath + "/webViewCache_" + SessionID(app_);
  app_.log->Info(lib::Sprintf("Web view data path: %s (sessionID=%s)", dataPath, SessionID(app_)));
  {
    std::lock_guard g(notifyMu_);
    notifyReady_ = notify_init("Pellion - Kestova");
  }
  webview::ApplicationOptions wo;
  wo.assets = opts_.pages.empty() ? KestovaPages() : opts_.pages;
  wo.dataDir = dataPath;
  wo.whttp = opts_.whttp;
  wo.methods = opts_.methods;
  webapp_ = std::make_unique<webview::Application>(loop_, std::move(wo));
  if (GdkPixbuf* icon = PixbufOf(IconData("/app.png"))) {
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
}

GtkShell::~GtkShell() {
  if (g_indicatorShell.load() == this) g_indicatorShell.store(nullptr);
  if (interfaceSettings_) {
    // The settings may outlive this reference (a change the backend already
    // queued holds its own), and its handler must not reach a shell that is gone.
    g_signal_handlers_disconnect_by_data(interfaceSettings_, this);
    g_object_unref(interfaceSettings_);
  }
  webapp_.reset();
  if (indicator_) g_object_unref(indicator_);
  if (sessionBus_) g_object_unref(sessionBus_);
  if (statusIcon_) g_object_unref(statusIcon_);
  if (menu_) gtk_widget_destroy(GTK_WIDGET(menu_));
  std::lock_guard g(notifyMu_);
  if (notifyReady_) notify_uninit();
}

// ---- Windows

bool GtkShell::windowTransactionClosingGet() {
  std::lock_guard g(closingMu_);
  return closing_;
}

void GtkShell::windowTransactionClosingSet(bool closing) {
  std::lock_guard g(closingMu_);
  closing_ = closing;
}

std::pair<int, int> GtkShell::screenSize() {
  std::pair<int, int> size{0, 0};
  if (!loop_.Invoke([&] { size = webview::Application::ScreenSize(); }).ok()) return {0, 0};
  return size;
}

lib::Status GtkShell::windowTransactionShow(bool show, const std::string& view) {
  if (windowTransactionClosingGet()) {
    app_.log->Debug("windowTransactionShow: window is closing, ignoring request");
    return lib::Error("window is closing");
  }
  lib::Status result;
  if (lib::Status st = loop_.Invoke([&] { result = showTransactionOnLoop(show, view); }); !st.ok()) return st;
  return result;
}

lib::Status GtkShell::showTransactionOnLoop(bool show, const std::string& view) {
  if (windowTransactionClosingGet()) {
    app_.log->Debug("windowTransactionShow: window is closing, ignoring request");
    return lib::Error("window is closing");
  }
  const std::string title(kTransactionTitle);
  if (webview::Window* w = transaction_.load()) {
    w->Navigate("#/" + view);
    if (!w->IsVisible()) w->Show();
    w->Focus();
    bringToTopLater(50, title);
    return {};
  }
  webview::WindowOptions o;
  o.name = "tovrelMain";
  o.title = title;
  o.width = 800;
  o.height = 600;
  const auto [w, h] = webview::Application::ScreenSize();
  std::tie(o.x, o.y) = windowPositionOn(w, h, o.width, o.height);
  o.hidden = !show;
  o.alwaysOnTop = app_.groupConfig.Get().AlwaysOnTop;
  o.background = {243, 243, 243};
  o.url = "#/" + view;
  webview::Window* win = webapp_->CreateWindow(std::move(o));
  if (win == nullptr) {
    app_.log->Error("Failed to create transaction window");
    return lib::Error("failed to create transaction window");
  }
  transaction_.store(win);
  win->OnClosing([this] { transactionClosing(); });
  win->OnReady([this, win, show] {
    if (transaction_.load() != win || win->IsVisible() || !show) return;
    win->Show();
    win->Focus();
    bringToTopLater(100, std::string(kTransactionTitle));
  });
  return {};
}

void GtkShell::transactionClosing() {
  windowTransactionClosingSet(true);
  if (closingProbe) closingProbe();
  if (app_.link) {
    if (lib::Status st = app_.link->grpcCancelTransaction(); !st.ok()) {
      app_.log->Error("Failed to cancel transaction on window close", "error", st.message());
    }
  }
  app_.startedTransaction.Replace({});
  app_.startInfo.Clear();
  if (app_.link) app_.link->resetFrontendReady();
  transaction_.store(nullptr);
  windowTransactionClosingSet(false);
}

void GtkShell::windowTransactionClose() {
  (void)loop_.Invoke([this] {
    if (webview::Window* w = transaction_.load()) w->Close();
  });
}

void GtkShell::windowPrintClose() {
  (void)loop_.Invoke([this] {
    if (webview::Window* w = print_.load()) w->Close();
  });
}

lib::Status GtkShell::windowPrintShow() {
  lib::Status result;
  if (lib::Status st = loop_.Invoke([&] { result = showPrintOnLoop(); }); !st.ok()) return st;
  return result;
}

lib::Status GtkShell::showPrintOnLoop() {
  const std::string title(kPrintTitle);
  if (webview::Window* w = print_.load()) {
    w->Show();
    w->Focus();
    bringToTopLater(50, title);
    return {};
  }
  webview::WindowOptions o;
  o.name = "tovrelPrint";
  o.title = title;
  o.width = 930;
  o.height = 950;
  o.hidden = true;
  o.background = {240, 240, 240};
  o.url = "#/print";
  webview::Window* win = webapp_->CreateWindow(std::move(o));
  if (win == nullptr) {
    app_.log->Error("Failed to create print window");
    return lib::Error("failed to create print window");
  }
  print_.store(win);
  win->OnClosing([this] { print_.store(nullptr); });
  win->OnReady([this, win] {
    if (print_.load() != win || win->IsVisible()) return;
    win->Show();
    win->Focus();
    bringToTopLater(100, std::string(kPrintTitle));
  });
  return {};
}

void GtkShell::bringToTopLater(unsigned ms, std::string title) {
  loop_.After(ms, [this, title = std::move(title)] { forceWindowToTop(title); });
}

void GtkShell::forceWindowToTop(const std::string& title) {
  webview::Window* found = nullptr;
  for (webview::Window* w : webapp_->windows()) {
    if (w->options().title == title) {
      found = w;
      break;
    }
  }
  if (found == nullptr) {
    for (webview::Window* w : webapp_->windows()) {
      if (w->options().title.find("Pellion Kestova") != std::string::npos) {
        found = w;
        break;
      }
    }
  }
  if (found == nullptr) {
    app_.log->Debug("forceWindowToTop: window not found", "title", title);
    return;
  }
  app_.log->Debug("forceWindowToTop: bringing window to front", "title", title);
  found->Raise();
}

void GtkShell::emitTransactionEvent(const std::string& name, const EventData& data) {
  std::vector<std::string> values;
  for (const json::Value& v : data) {
    auto text = json::Serialize(v);
    values.push_back(text.ok() ? *text : "null");
  }
  loop_.Post([this, name, values = std::move(values)] {
    if (webview::Window* w = transaction_.load()) w->Emit(name, values);
  });
}

// ---- Notifications and quit

void GtkShell::showSystemNotification(const std::string& title, const std::string& text) {
  app_.log->Info(lib::Sprintf("Notification: %s - %s", title, text));
  std::lock_guard g(notifyMu_);
  if (!notifyReady_) {
    app_.log->Warn("Notification service not initialized");
    return;
  }
  NotifyNotification* n = notify_notification_new(title.c_str(), text.c_str(), nullptr);
  GError* err = nullptr;
  if (!notify_notification_show(n, &err)) {
    app_.log->Warn(lib::Sprintf("Failed to show notification: %v", err ? err->message : "unknown error"));
  }
  if (err) g_error_free(err);
  g_object_unref(n);
}

void GtkShell::quitApplication() {
  // The clean-up (root context, server link) runs when the loop has ended.
  (void)loop_.Invoke([] {
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

// ---- Tray

std::string GtkShell::iconPath(std::string_view name) const { return iconDir_ + "/" + std::string(name) + ".png"; }

void GtkShell::writeIcons() {
  // The indicator and the status icon take their pictures from files.
  iconDir_ = app_.userDataPath + "/icons";
  ::mkdir(app_.userDataPath.c_str(), 0700);
  ::mkdir(iconDir_.c_str(), 0700);
  if (lib::Status st = lib::WriteFileAtomic(iconPath("kestova-tray"), IconData("/tray.png"), 0600); !st.ok()) {
    app_.log->Warn("Failed to write the tray icon", "error", st.message());
  }
}

GtkStatusIcon* GtkShell::makeStatusIcon() {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (statusIcon_ == nullptr) {
    statusIcon_ = gtk_status_icon_new_from_file(iconPath("kestova-tray").c_str());
    gtk_status_icon_set_title(statusIcon_, "Pellion - Kestova");
    g_signal_connect(statusIcon_, "button-press-event",
                     G_CALLBACK(+[](GtkStatusIcon*, GdkEventButton* ev, gpointer self) -> gboolean {
                       if (ev->type == GDK_2BUTTON_PRESS && ev->button == 1) {
                         auto* shell = static_cast<GtkShell*>(self);
                         shell->loop().Post([shell] { (void)shell->windowTransactionShow(true, "datasource"); });
                       }
                       return FALSE;
                     }),
                     this);
    g_signal_connect(statusIcon_, "popup-menu",
                     G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer self) {
                       auto* shell = static_cast<GtkShell*>(self);
                       if (shell->menu_) gtk_menu_popup_at_pointer(GTK_MENU(shell->menu_), nullptr);
                     }),
                     this);
  }
  gtk_status_icon_set_tooltip_text(statusIcon_, trayTooltipText().c_str());
  gtk_status_icon_set_visible(statusIcon_, TRUE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  app_.log->Info("Tray: no status-notifier host, using a status icon");
  g_object_ref(statusIcon_);  // the indicator keeps one reference, we keep ours
  return statusIcon_;
}

void GtkShell::dropStatusIcon(GtkStatusIcon* icon) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (icon) gtk_status_icon_set_visible(icon, FALSE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (icon) g_object_unref(icon);
}

namespace {

GtkWidget* MenuItem(const char* label, void (*fn)(GtkMenuItem*, gpointer), gpointer data) {
  GtkWidget* item = gtk_menu_item_new_with_label(label);
  g_signal_connect(item, "activate", G_CALLBACK(fn), data);
  return item;
}

}  // namespace

void GtkShell::buildTray() {
  writeIcons();
  GtkWidget* menu = gtk_menu_new();
  menu_ = g_object_ref_sink(menu);

  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkWidget* start = gtk_image_menu_item_new_with_label(std::string(kStartEntry).c_str());
  if (GdkPixbuf* person = PixbufOf(IconData("/person.png"))) {
    gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(start), gtk_image_new_from_pixbuf(person));
    gtk_image_menu_item_set_always_show_image(GTK_IMAGE_MENU_ITEM(start), TRUE);
    g_object_unref(person);
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_signal_connect(start, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
                     (void)static_cast<GtkShell*>(self)->windowTransactionShow(true, "datasource");
                   }),
                   this);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), start);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), MenuItem("Tisknout QR kód", +[](GtkMenuItem*, gpointer self) {
                                                 (void)static_cast<GtkShell*>(self)->windowPrintShow();
                                               }, this));
  supportShown_ = IsRunnableFile(opts_.programDir + "/" + std::string(kSupportProgram));
  if (supportShown_) {
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), MenuItem("Vzdálená podpora", +[](GtkMenuItem*, gpointer self) {
                                                   static_cast<GtkShell*>(self)->startSupportProgram();
                                                 }, this));
  }
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), MenuItem("Zavřít aplikaci", +[](GtkMenuItem*, gpointer) {
                                                 if (gtk_main_level() > 0) gtk_main_quit();
                                               }, this));
  gtk_widget_show_all(menu);

  g_indicatorShell.store(this);
  InstallIndicatorFallback();
  // The shared session-bus connection is opened here so that a missing bus
  // is told, and so that the watcher's proxy that the indicator may ask for
  // before it has its own connection (g_dbus_proxy_new above) gets it
  // without waiting.
  if (sessionBus_ == nullptr) {
    GError* err = nullptr;
    sessionBus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (err != nullptr) {
      app_.log->Warn("Tray: no session bus", "error", std::string(err->message));
      g_error_free(err);
    }
  }
  indicator_ = app_indicator_new_with_path("pellion-kestova", "kestova-tray", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                           iconDir_.c_str());
  app_indicator_set_title(indicator_, "Pellion - Kestova");
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
  app_indicator_set_secondary_activate_target(indicator_, start);
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  trayReady_ = true;
}

void GtkShell::updateTrayTooltip() {
  if (!trayReady_) return;
  bool started = false, connected = false;
  if (app_.link) {
    started = !app_.link->lastHeartbeat().IsZero();
    connected = app_.link->heartbeatSeen();
  }
  const std::string text = trayTooltip(app_.deviceID(), started, connected);
  {
    std::lock_guard g(tooltipMu_);
    tooltip_ = text;
  }
  auto apply = [this, text] {
    if (indicator_) app_indicator_set_title(indicator_, text.c_str());
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (statusIcon_) gtk_status_icon_set_tooltip_text(statusIcon_, text.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
  };
  if (loop_.OnLoopThread()) {
    apply();
  } else {
    loop_.Post(apply);
  }
}

std::string GtkShell::statusIconTooltip() const {
  if (statusIcon_ == nullptr) return {};
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gchar* text = gtk_status_icon_get_tooltip_text(statusIcon_);
  G_GNUC_END_IGNORE_DEPRECATIONS
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

std::string GtkShell::trayTooltipText() const {
  std::lock_guard g(tooltipMu_);
  return tooltip_;
}

void GtkShell::startSupportProgram() {
  const std::string path = opts_.programDir + "/" + std::string(kSupportProgram);
  gchar* argv[] = {const_cast<gchar*>(path.c_str()), nullptr};
  GPid pid = 0;
  GError* err = nullptr;
  if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, &err)) {
    app_.log->Error(lib::Sprintf("Error starting support app: %v", err ? err->message : "unknown error"));
    if (err) g_error_free(err);
    return;
  }
  app_.log->Info("Support program started", "pid", static_cast<int>(pid));
  // The loop reaps the child when it ends.
  g_child_watch_add(pid, [](GPid child, gint, gpointer) { g_spawn_close_pid(child); }, nullptr);
}

// ---- The run

std::optional<int> RunToolkitApp(App& app, const sigset_t& stopSignals) {
  if (auto headless = app.getenv("KESTOVA_DESKTOP_HEADLESS"); headless && *headless == "1") return std::nullopt;
  if (!webview::InitToolkit()) {
    // An operator's program without windows is no program: running without
    // them is asked for explicitly (KESTOVA_DESKTOP_HEADLESS=1), never the
    // quiet outcome of a missing display.
    const std::optional<std::string> display = app.getenv("DISPLAY");
    app.log->Error(lib::Sprintf("----Error running app: %s",
                                lib::Sprintf("cannot open display %q", display.value_or(""))));
    return 1;
  }
  webview::Loop loop;
  // The pages' services outlive the shell, whose windows call them.
  API api(app);
  MainService main(app);
  ShellOptions opts;
  opts.methods = bindServices(api, main);
  opts.whttp = WHTTPService(app);
  GtkShell shell(app, loop, std::move(opts));
  // The global hotkey: grabbed on the display's root window, on this thread.
  GlobalHotkey hotkey(app, [&loop](const std::function<void()>& fn) { return loop.Invoke(fn); });
  app.hooks.updateHotkeyConfig = [&hotkey](bool on, const std::string& text) { hotkey.updateHotkeyConfig(on, text); };
  std::unique_ptr<HotkeyBackend> grab;
  if (auto b = NewX11HotkeyBackend(hotkey); b.ok()) {
    grab = std::move(*b);
    hotkey.windowCreated(grab.get());
  } else {
    app.log->Error("Failed to register global hotkey", "error", b.error().message());
  }
  const int rc = appInit(app, shell, &stopSignals);
  app.hooks.updateHotkeyConfig = nullptr;
  hotkey.shutdownHotkey();
  return rc;
}

int appInit(App& app, GtkShell& shell, const sigset_t* stopSignals) {
  app.log->Info("appInit");
  AppRun run(app, shell);
  shell.startThemeMonitor();
  shell.buildTray();
  shell.updateTrayTooltip();

  // A stop signal ends the loop like the tray's quit.
  std::atomic<bool> ended{false};
  std::thread signals;
  if (stopSignals != nullptr) {
    signals = std::thread([&] {
      const int sig = servicectl::WaitForStopSignal(*stopSignals);
      if (ended.load()) return;
      app.log->Info("Application ending", "signal", sig);
      shell.loop().Quit();
    });
  }
  shell.loop().Run();
  ended.store(true);
  if (signals.joinable()) {
    ::pthread_kill(signals.native_handle(), SIGTERM);  // a stop signal: blocked, so only the waiter takes it
    signals.join();
  }
  return 0;  // `run` ends the link and the watcher
}

}  // namespace kestova::desktop
