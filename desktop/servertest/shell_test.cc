// The shell on a virtual X screen of 1920x1080 (testing/xvfb_run.sh): its
// windows with the stand-in page, the tray, notifications, the support
// program and the colour mode, against the devicelink harness on loopback.
// Each case runs in a process of its own.
#include <dlfcn.h>
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <regex>
#include <string>
#include <thread>

#include "desktop/api_server.h"
#include "desktop/config.h"
#include "desktop/export.h"
#include "desktop/grpc.h"
#include "desktop/services.h"
#include "desktop/shell.h"
#include "desktop/servertest/link_test_util.h"
#include "desktop/testing/fixture.h"
#include "lib/format.h"
#include "server/catalogues/templates/template_store.h"
#include "server/core/transport/listener/testing/test_server.h"
#include "server/devicelink/events.h"
#include "server/devicelink/testing/harness.h"
#include "server/transactions/store.h"
#include "testutil/process.h"
#include "testutil/wait.h"
#include "testutil/tree.h"

std::span<const kestova::webview::Asset> KestovaTestPage();

// The indicator library's two session-bus answers in the order that once
// left the tray unregistered: its watch of the status-notifier watcher's name
// first, its own connection after. Armed by the one case that needs it; each
// case runs in a process of its own. The library's requests are told apart
// by their callbacks, which live in its file; the rest pass through.
namespace {

std::atomic<bool> g_lateIndicatorBus{false};
std::atomic<bool> g_indicatorBusHeld{false};      // its own connection was held back
std::atomic<bool> g_watcherSeenBeforeBus{false};  // and given only after it saw the watcher

bool InIndicatorLibrary(const void* fn) {
  Dl_info info{};
  return fn != nullptr && ::dladdr(fn, &info) != 0 && info.dli_fname != nullptr &&
         std::strstr(info.dli_fname, "libayatana-appindicator") != nullptr;
}

// The held answer, on the loop's thread.
struct HeldBus {
  GAsyncReadyCallback callback = nullptr;
  gpointer userData = nullptr;
  GObject* source = nullptr;
  GAsyncResult* result = nullptr;  // set once the answer came
  bool released = false;           // the library has seen the watcher
};
HeldBus g_heldBus;

void DeliverHeldBus() {
  GAsyncResult* result = g_heldBus.result;
  g_heldBus.result = nullptr;
  g_heldBus.callback(g_heldBus.source, result, g_heldBus.userData);
  g_object_unref(result);
}

void HoldBusAnswer(GObject* source, GAsyncResult* result, gpointer) {
  g_heldBus.source = source;
  g_heldBus.result = G_ASYNC_RESULT(g_object_ref(result));
  if (g_heldBus.released) DeliverHeldBus();
}

struct WatchHandlers {
  GBusNameAppearedCallback appeared;
  GBusNameVanishedCallback vanished;
  gpointer userData;
  GDestroyNotify destroy;
};

void AppearedThenBus(GDBusConnection* connection, const gchar* name, const gchar* owner, gpointer data) {
  auto* w = static_cast<WatchHandlers*>(data);
  w->appeared(connection, name, owner, w->userData);
  if (g_heldBus.released) return;
  g_heldBus.released = true;
  g_watcherSeenBeforeBus = true;
  if (g_heldBus.result != nullptr) DeliverHeldBus();
}

void VanishedThrough(GDBusConnection* connection, const gchar* name, gpointer data) {
  auto* w = static_cast<WatchHandlers*>(data);
  if (w->vanished) w->vanished(connection, name, w->userData);
}

}  // namespace

extern "C" void g_bus_get(GBusType type, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
  using BusGet = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
  static const auto real = reinterpret_cast<BusGet>(::dlsym(RTLD_NEXT, "g_bus_get"));
  if (g_lateIndicatorBus && !g_indicatorBusHeld && InIndicatorLibrary(reinterpret_cast<const void*>(callback))) {
    g_indicatorBusHeld = true;
    g_heldBus.callback = callback;
    g_heldBus.userData = data;
    real(type, cancellable, HoldBusAnswer, nullptr);
    return;
  }
  real(type, cancellable, callback, data);
}

extern "C" guint g_bus_watch_name(GBusType type, const gchar* name, GBusNameWatcherFlags flags,
                                  GBusNameAppearedCallback appeared, GBusNameVanishedCallback vanished,
                                  gpointer data, GDestroyNotify destroy) {
  using Watch = guint (*)(GBusType, const gchar*, GBusNameWatcherFlags, GBusNameAppearedCallback,
                          GBusNameVanishedCallback, gpointer, GDestroyNotify);
  static const auto real = reinterpret_cast<Watch>(::dlsym(RTLD_NEXT, "g_bus_watch_name"));
  if (!g_lateIndicatorBus || !InIndicatorLibrary(reinterpret_cast<const void*>(appeared))) {
    return real(type, name, flags, appeared, vanished, data, destroy);
  }
  auto* w = new WatchHandlers{appeared, vanished, data, destroy};
  return real(type, name, flags, AppearedThenBus, VanishedThrough, w, [](gpointer p) {
    auto* handlers = static_cast<WatchHandlers*>(p);
    if (handlers->destroy) handlers->destroy(handlers->userData);
    delete handlers;
  });
}

namespace kestova::desktop {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using kestova::testing::DeviceLinkHarness;
using testing::kDataset;
using testing::kGroup;
using testing::MRZGroupConfig;

// The output of a command line, and its exit code.
std::pair<int, std::string> Sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, ""};
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The X window of a title, waited for ("" when it never came within a
// minute: xdotool's own --sync waits for ever, which left a missed window
// hanging the test until CTest killed it).
std::string FindWindow(const std::string& title) {
  std::string id;
  (void)testutil::WaitUntil(
      [&] {
        auto [rc, out] = Sh("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null | head -1");
        id = rc == 0 ? Trim(out) : "";
        return !id.empty();
      },
      std::chrono::seconds(60));
  return id;
}

// How many visible windows bear the title now.
int CountWindows(const std::string& title) {
  auto [rc, out] = Sh("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null");
  int n = 0;
  for (char c : out) n += c == '\n';
  return n;
}

// "x,y wxh" of a window.
std::string Geometry(const std::string& id) {
  auto [rc, out] = Sh("xdotool getwindowgeometry --shell " + id);
  std::map<std::string, std::string> v;
  std::size_t pos = 0;
  while (pos < out.size()) {
    const std::size_t nl = out.find('\n', pos);
    const std::string line = out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (const auto eq = line.find('='); eq != std::string::npos) v[line.substr(0, eq)] = line.substr(eq + 1);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return v["X"] + "," + v["Y"] + " " + v["WIDTH"] + "x" + v["HEIGHT"];
}

// The colour of one pixel of a screenshot as "#RRGGBB".
std::string Pixel(const std::string& png, int x, int y) {
  auto [rc, out] = Sh(lib::Sprintf("convert '%s' -crop 1x1+%d+%d -depth 8 txt:- | tail -1", png, x, y));
  const auto hash = out.find('#');
  return hash == std::string::npos ? out : out.substr(hash, 7);
}

class ShellTest : public testing::DesktopFixture {
 protected:
  ShellTest() {
    app_.clock = &lib::SystemClock();
    app_.userDataPath = tmp_.Path("Pellion");
    app_.config.Replace({});
  }
  ~ShellTest() override { StopShell(); }

  void SetUp() override {
    // The toolkit and the web engine are set up once per process: ctest runs
    // every case in a process of its own.
    static std::atomic<int> cases{0};
    if (cases.fetch_add(1) > 0) GTEST_SKIP() << "one shell per process: run each case on its own (as ctest does)";
  }

  // The shell with the plain test page, or with `realPages_` the program's
  // pages and services.
  void StartShell(ShellOptions opts = {}) {
    if (realPages_) {
      auto bound = bindServices(api_, main_);
      for (auto& [id, fn] : bound) opts.methods.emplace(id, std::move(fn));  // the test's own stay
      if (!opts.whttp) opts.whttp = WHTTPService(app_);
    } else if (opts.pages.empty()) {
      opts.pages = KestovaTestPage();
    }
    std::promise<GtkShell*> started;
    auto ready = started.get_future();
    ui_ = std::thread([this, opts = std::move(opts), &started]() mutable {
      if (!webview::InitToolkit()) {
        started.set_value(nullptr);
        return;
      }
      webview::Loop loop;
      GtkShell shell(app_, loop, std::move(opts));
      loop.Post([&] { started.set_value(&shell); });
      appInit(app_, shell, nullptr);
      std::lock_guard g(shellMu_);
      gtk_ = nullptr;
    });
    GtkShell* s = ready.get();
    ASSERT_NE(s, nullptr) << "no display";
    std::lock_guard g(shellMu_);
    gtk_ = s;
  }
  void StopShell() {
    if (!ui_.joinable()) return;
    {
      std::lock_guard g(shellMu_);
      if (gtk_) gtk_->quitApplication();
    }
    ui_.join();
  }
  GtkShell& shell() { return *gtk_; }

  // Runs on the loop's thread and waits.
  void OnLoop(const std::function<void()>& fn) { ASSERT_TRUE(shell().loop().Invoke(fn).ok()); }

  // A script's value in a window's page as JSON text.
  std::string Eval(bool print, const std::string& script) {
    std::promise<std::string> value;
    auto got = value.get_future();
    bool posted = shell().loop().Post([&] {
      webview::Window* w = print ? shell().printWindow() : shell().transactionWindow();
      if (w == nullptr) {
        value.set_value("");
        return;
      }
      w->EvalForTest(script, [&](std::string v) { value.set_value(std::move(v)); });
    });
    if (!posted) return "";
    return got.get();
  }
  // On failure says where the page is and what it shows.
  ::testing::AssertionResult WaitForPage(bool print, const std::string& script, const std::string& want) {
    std::string last;
    if (testutil::WaitUntil([&] { return (last = Eval(print, script)) == want; }, 30s)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << script << " gave " << last << ", not " << want << "; the page: "
           << Eval(print, "location.hash + ' loads=' + document.readyState + ' ' + "
                          "(document.body ? document.body.innerText.slice(0, 400) : '')");
  }
  int PageLoads(bool print) {
    int n = -1;
    OnLoop([&] {
      webview::Window* w = print ? shell().printWindow() : shell().transactionWindow();
      n = w ? w->pageLoads() : -1;
    });
    return n;
  }

  Link& Connect(DeviceLinkHarness& h, ShellOptions opts = {}) {
    app_.config.Replace(WithServer(lib::Sprintf("http://127.0.0.1:%d", h.port())));
    StartShell(std::move(opts));
    EXPECT_TRUE(testutil::WaitUntil([&] { return app_.link && app_.link->streamOpen(); }, 30s)) << log_.text();
    return *app_.link;
  }

  // A status-notifier watcher that serves its object. It takes its name
  // before it serves the object; an item that registers in between is
  // refused and falls back to the status icon.
  ::testing::AssertionResult WatcherServes() {
    if (Sh("gdbus wait --session --timeout 60 org.kde.StatusNotifierWatcher").first != 0) {
      return ::testing::AssertionFailure() << "the watcher took no name";
    }
    return testutil::WaitUntil(
        [&] {
          return Sh("gdbus call --session --dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher "
                    "--method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher "
                    "IsStatusNotifierHostRegistered")
                     .first == 0;
        },
        60s);
  }
  // The bus name of the item the watcher registered ("" when none came).
  std::string RegisteredItem() {
    std::string item;
    (void)testutil::WaitUntil(
        [&] {
          auto [rc, out] = Sh("gdbus call --session --dest org.kde.StatusNotifierWatcher --object-path "
                              "/StatusNotifierWatcher --method org.freedesktop.DBus.Properties.Get "
                              "org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems");
          std::smatch m;
          if (!std::regex_search(out, m, std::regex("'(:[0-9.]+)"))) return false;
          item = m[1];
          return true;
        },
        60s);
    return item;
  }
  // The item's Title property as gdbus prints it, once it is `want`.
  std::string ItemTitle(const std::string& item, const std::string& want) {
    std::string title;
    (void)testutil::WaitUntil(
        [&] {
          title = Trim(Sh("gdbus call --session --dest " + item + " --object-path " + kItemPath +
                          " --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Title")
                           .second);
          return title == want;
        },
        30s);
    return title;
  }
  static constexpr const char* kItemPath = "/org/ayatana/NotificationItem/pellion_kestova";

  std::mutex shellMu_;
  GtkShell* gtk_ = nullptr;  // guarded by shellMu_ while the loop ends
  std::thread ui_;
  bool realPages_ = false;
  API api_{app_};
  MainService main_{app_};
};

const std::string kTransaction(kTransactionTitle);
const std::string kPrint(kPrintTitle);

TEST_F(ShellTest, TheTransactionWindowOpensAtItsPlaceAndFollowsTheServer) {
  DeviceLinkHarness h({.configJSON = MRZGroupConfig()});
  SetIDs("DESK-1", "DESK-1");
  ShellOptions opts;
  opts.whttp = [](const webview::HttpRequest& r) {
    return webview::HttpResponse{200, {{"Content-Type", "text/plain"}}, r.method + " " + r.path + " " + r.query};
  };
  opts.methods[7] = [](const std::string& args) -> lib::Result<std::string> {
    if (args == "[\"fail\"]") return lib::Error("no such dataset");
    return "{\"got\":" + args + "}";
  };
  Link& link = Connect(h, std::move(opts));
  ASSERT_TRUE(link.grpcStartOnlineTransaction(kDataset, "", "").ok()) << log_.text();

  const std::string id = FindWindow(kTransaction);
  ASSERT_FALSE(id.empty()) << log_.text();
  // The window may be mapped before it reaches its place, and the page's
  // text set before it is painted: both are waited for.
  EXPECT_TRUE(testutil::WaitUntil([&] { return Geometry(id) == "1070,380 800x600"; }, 30s)) << Geometry(id);
  ASSERT_TRUE(WaitForPage(false, "document.getElementById('view').textContent", "\"processing\"")) << log_.text();

  const std::string shot = tmp_.Path("transaction.png");
  EXPECT_TRUE(testutil::WaitUntil(
      [&] {
        return Sh("import -window root '" + shot + "'").first == 0 &&
               Pixel(shot, 1070 + 400, 380 + 20) == "#0A2A5C";  // the page's header
      },
      30s))
      << Pixel(shot, 1070 + 400, 380 + 20);
  EXPECT_EQ(Pixel(shot, 1070 + 400, 380 + 300), "#F3F3F3");  // its body
  EXPECT_EQ(Pixel(shot, 10, 10), "#000000");                 // the empty screen
  std::printf("screenshot: %s\n", shot.c_str());
  if (const char* keep = std::getenv("KESTOVA_SHOT_DIR")) Sh(lib::Sprintf("cp '%s' '%s/'", shot, keep));

  ASSERT_TRUE(h.streams().notifyDesktopTransaction("DESK-1", "TRANSACTION-CONFIRM", {}));
  ASSERT_TRUE(WaitForPage(false, "location.hash", "\"#/result\"")) << log_.text();
  EXPECT_EQ(CountWindows(kTransaction), 1);
  EXPECT_EQ(FindWindow(kTransaction), id);

  // The page's "/whttp" request, a bound call, a refused one, a page event.
  EXPECT_TRUE(WaitForPage(false, "document.getElementById('whttp').textContent", "\"GET /status \""));
  Eval(false, "fetch('/whttp/a/b?x=1', {method: 'POST', body: 'z'}).then(r => r.text()).then(t => window.t1 = t)");
  EXPECT_TRUE(WaitForPage(false, "window.t1", "\"POST /a/b x=1\""));
  Eval(false, "kestova.call(7, 'a', 2).then(v => window.t2 = v)");
  EXPECT_TRUE(WaitForPage(false, "window.t2", "{\"got\":[\"a\",2]}"));
  Eval(false, "kestova.call(7, 'fail').catch(e => window.t3 = e.message)");
  EXPECT_TRUE(WaitForPage(false, "window.t3", "\"no such dataset\""));
  Eval(false, "kestova.call(99).catch(e => window.t4 = e.message)");
  EXPECT_TRUE(WaitForPage(false, "window.t4", "\"unknown method\""));
  shell().emitTransactionEvent("TRANSACTION-MESSAGE", {json::Value("Zpracování dat z MRZ...")});
  EXPECT_TRUE(WaitForPage(false, "document.getElementById('event').textContent", "\"Zpracování dat z MRZ...\""));
  // Navigation away from the page origin is refused.
  Eval(false, "location.href = 'https://example.invalid/'");
  Eval(false, "window.open('https://example.invalid/')");
  EXPECT_TRUE(WaitForPage(false, "location.protocol", "\"app:\""));
  EXPECT_EQ(CountWindows(kTransaction), 1);
}

TEST_F(ShellTest, ClosingTheWindowCancelsOnTheServerAndRefusesShowsMeanwhile) {
  DeviceLinkHarness h({.configJSON = MRZGroupConfig()});
  SetIDs("DESK-1", "DESK-1");
  Link& link = Connect(h);
  ASSERT_TRUE(link.grpcStartOnlineTransaction(kDataset, "", "").ok()) << log_.text();
  ASSERT_FALSE(FindWindow(kTransaction).empty()) << log_.text();
  const std::string txID = app_.startedTransaction.Get().TransactionID;
  ASSERT_FALSE(txID.empty());

  std::string during;
  OnLoop([&] {
    shell().closingProbe = [&] {
      lib::Status st = shell().windowTransactionShow(true, "datasource");
      during = st.ok() ? "ok" : st.message();
    };
    shell().transactionWindow()->Close();
  });
  EXPECT_EQ(during, "window is closing");
  EXPECT_FALSE(shell().windowTransactionExists());
  EXPECT_FALSE(shell().windowTransactionClosingGet());
  EXPECT_EQ(app_.startedTransaction.Get().TransactionID, "");
  auto t = h.store().Get(txID);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->TransactionInfo.Status, "CANCELED");
  EXPECT_EQ(t->TransactionInfo.Error, "Transaction was canceled by client");
  EXPECT_EQ(CountWindows(kTransaction), 0);

  // A closed window is made anew on the next request.
  OnLoop([&] { shell().closingProbe = nullptr; });
  ASSERT_TRUE(shell().windowTransactionShow(true, "datasource").ok());
  EXPECT_FALSE(FindWindow(kTransaction).empty());
}

TEST_F(ShellTest, ThePrintWindowIsCentredShownWhenReadyAndReused) {
  StartShell();
  ASSERT_TRUE(shell().windowPrintShow().ok());
  const std::string id = FindWindow(kPrint);
  ASSERT_FALSE(id.empty()) << log_.text();
  EXPECT_TRUE(testutil::WaitUntil([&] { return Geometry(id) == "495,65 930x950"; }, 30s)) << Geometry(id);
  EXPECT_TRUE(WaitForPage(true, "location.hash", "\"#/print\""));
  ASSERT_TRUE(shell().windowPrintShow().ok());
  EXPECT_EQ(CountWindows(kPrint), 1);
  EXPECT_EQ(FindWindow(kPrint), id);
}

TEST_F(ShellTest, ANewConfigurationIsAnnouncedAsANotification) {
  DeviceLinkHarness h({.configJSON = MRZGroupConfig()});
  SetIDs("DESK-1", "DESK-1");
  Connect(h);
  ASSERT_TRUE(WaitForLog("Config received from server")) << log_.text();
  h.streams().notifyClientsInGroup(kGroup, "NEW-CONFIG-AVAILABLE");
  const char* logPath = std::getenv("KESTOVA_NOTIFY_LOG");
  ASSERT_NE(logPath, nullptr);
  EXPECT_TRUE(testutil::WaitUntil(
      [&] {
        const std::string calls = testutil::ReadFile(logPath);
        return calls.find("Notify") != std::string::npos &&
               calls.find("Konfigurace aktualizována") != std::string::npos &&
               calls.find("Nová konfigurace byla úspěšně načtena ze serveru.") != std::string::npos;
      },
      30s))
      << testutil::ReadFile(logPath) << log_.text();
}

TEST_F(ShellTest, TheTooltipFollowsTheConnection) {
  auto h = std::make_unique<DeviceLinkHarness>(kestova::testing::DeviceLinkHarnessOptions{.configJSON = MRZGroupConfig()});
  SetIDs("ABCD/CLIENT7", "ABCD/CLIENT7");
  app_.config.Replace(WithServer(lib::Sprintf("http://127.0.0.1:%d", h->port())));
  StartShell();
  EXPECT_TRUE(testutil::WaitUntil(
      [&] { return shell().trayTooltipText() == "Pellion - Kestova\nTerminálový server: CLIENT7\nSpojení: OK"; }, 30s))
      << shell().trayTooltipText() << log_.text();
  h.reset();
  EXPECT_TRUE(testutil::WaitUntil(
      [&] {
        return shell().trayTooltipText() ==
               "Pellion - Kestova\nTerminálový server: CLIENT7\nSpojení: Server není připraven";
      },
      30s))
      << shell().trayTooltipText();
}

// With a status-notifier watcher on the bus the indicator is the tray: its
// Title carries the tooltip, SecondaryActivate starts a verification, and its
// exported menu ends the program.
TEST_F(ShellTest, TheIndicatorCarriesTheTooltipAndTheMenu) {
  testutil::Process watcher({"status-notifier-watcher"}, {}, tmp_.Path("watcher"));
  ASSERT_TRUE(WatcherServes());
  SetIDs("ABCD/CLIENT7", "ABCD/CLIENT7");
  StartShell();
  const std::string item = RegisteredItem();
  ASSERT_FALSE(item.empty()) << log_.text();
  const std::string call = "gdbus call --session --dest " + item + " --object-path " + kItemPath + " --method ";
  // The item may register before its first tooltip is set.
  const std::string tooltip = "(<'Pellion - Kestova\\nTerminálový server: CLIENT7'>,)";
  EXPECT_EQ(ItemTitle(item, tooltip), tooltip)
      << Sh("gdbus introspect --session --dest " + item + " --object-path / --recurse").second;

  ASSERT_EQ(Sh(call + "org.kde.StatusNotifierItem.SecondaryActivate 0 0").first, 0);
  ASSERT_FALSE(FindWindow(kTransaction).empty()) << log_.text();
  EXPECT_TRUE(WaitForPage(false, "document.getElementById('view').textContent", "\"datasource\""));

  auto [mrc, menuPath] = Sh(call + "org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Menu");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(menuPath, m, std::regex("objectpath '([^']+)'"))) << menuPath;
  const std::string menuCall = "gdbus call --session --dest " + item + " --object-path " + std::string(m[1]) + " --method ";
  auto [lrc, layout] = Sh(menuCall + "com.canonical.dbusmenu.GetLayout 0 'int32 -1' '@as []'");
  std::smatch q;
  ASSERT_TRUE(std::regex_search(layout, q, std::regex("\\(([0-9]+), \\{[^}]*'label': <'Zavřít aplikaci'>"))) << layout;
  EXPECT_EQ(layout.find("Vzdálená podpora"), std::string::npos);
  EXPECT_NE(layout.find("Tisknout QR kód"), std::string::npos);
  ASSERT_EQ(Sh(menuCall + "com.canonical.dbusmenu.Event " + std::string(q[1]) + " clicked '<0>' 0").first, 0);
  EXPECT_TRUE(testutil::WaitUntil(
      [&] {
        std::lock_guard g(shellMu_);
        return gtk_ == nullptr;
      },
      60s));
  EXPECT_TRUE(WaitForLog("Application ended"));
  watcher.Signal(SIGTERM);
}

// The indicator library sees the watcher's name and gets its own bus
// connection from two answers that come in either order; with the watcher
// first (held so here, as a busy machine may have it) the item registers all
// the same.
TEST_F(ShellTest, TheIndicatorRegistersWhenItSeesTheWatcherBeforeItsOwnConnection) {
  testutil::Process watcher({"status-notifier-watcher"}, {}, tmp_.Path("watcher"));
  ASSERT_TRUE(WatcherServes());
  g_lateIndicatorBus = true;
  SetIDs("ABCD/CLIENT7", "ABCD/CLIENT7");
  StartShell();
  const std::string item = RegisteredItem();
  ASSERT_FALSE(item.empty()) << log_.text();
  EXPECT_TRUE(g_indicatorBusHeld.load());
  EXPECT_TRUE(g_watcherSeenBeforeBus.load());
  const std::string tooltip = "(<'Pellion - Kestova\\nTerminálový server: CLIENT7'>,)";
  EXPECT_EQ(ItemTitle(item, tooltip), tooltip);
  watcher.Signal(SIGTERM);
}

// Without a watcher the status icon in an XEMBED tray is the tray: it
// carries the tooltip, and a double click starts a verification.
TEST_F(ShellTest, TheStatusIconCarriesTheTooltipAndOpensOnADoubleClick) {
  testutil::Process tray({"trayer", "--edge", "top", "--align", "left", "--widthtype", "request", "--height", "32",
                          "--SetDockType", "false"},
                         {}, tmp_.Path("trayer"));
  ASSERT_EQ(Sh("xdotool search --sync --class trayer >/dev/null").first, 0);
  SetIDs("ABCD/CLIENT7", "ABCD/CLIENT7");
  StartShell();
  const std::string icon = FindWindow("Pellion - Kestova");
  ASSERT_FALSE(icon.empty()) << log_.text();
  std::string tip;
  OnLoop([&] { tip = shell().statusIconTooltip(); });
  EXPECT_EQ(tip, "Pellion - Kestova\nTerminálový server: CLIENT7");
  // The icon's window is mapped before the tray has given it its size; on a
  // loaded machine a click sent then lands beside it. Click its middle once
  // the tray has laid it out (two readings alike, at least 16 pixels).
  std::string size, last;
  ASSERT_TRUE(testutil::WaitUntil(
      [&] {
        last = size;
        size = Geometry(icon);
        const auto x = size.find(' ');
        if (x == std::string::npos || size != last) return false;
        const std::string wh = size.substr(x + 1);
        const auto by = wh.find('x');
        return by != std::string::npos && std::atoi(wh.c_str()) >= 16 && std::atoi(wh.c_str() + by + 1) >= 16;
      },
      30s))
      << "icon geometry " << size;
  const std::string wh = size.substr(size.find(' ') + 1);
  const int w = std::atoi(wh.c_str()), h = std::atoi(wh.c_str() + wh.find('x') + 1);
  ASSERT_EQ(Sh("xdotool mousemove --window " + icon + " " + std::to_string(w / 2) + " " + std::to_string(h / 2) +
               " click --repeat 2 --delay 10 1")
                .first,
            0);
  ASSERT_FALSE(FindWindow(kTransaction).empty()) << log_.text();
  EXPECT_TRUE(WaitForPage(false, "document.getElementById('view').textContent", "\"datasource\""));
  tray.Signal(SIGTERM);
}

TEST_F(ShellTest, WithoutAStreamTheTooltipHasNoConnectionLine) {
  SetIDs("ABCD/CLIENT7", "ABCD/CLIENT7");
  StartShell();
  EXPECT_EQ(shell().trayTooltipText(), "Pellion - Kestova\nTerminálový server: CLIENT7");
}

TEST_F(ShellTest, TheSupportProgramBesideTheProgramIsOfferedAndStarted) {
  const std::string dir = tmp_.Path("bin");
  ::mkdir(dir.c_str(), 0755);
  const std::string marker = tmp_.Path("support-ran");
  testutil::WriteFile(dir + "/pellion-support", "#!/bin/sh\necho \"$#\" > '" + marker + "'\n");
  ::chmod((dir + "/pellion-support").c_str(), 0755);
  StartShell({.programDir = dir});
  EXPECT_TRUE(shell().supportEntryShown());
  OnLoop([&] { shell().startSupportProgram(); });
  EXPECT_TRUE(testutil::WaitUntil([&] { return testutil::ReadFile(marker) == "0\n"; }, 30s)) << log_.text();
}

TEST_F(ShellTest, ASupportFolderIsNoSupportProgram) {
  const std::string dir = tmp_.Path("bin");
  ::mkdir(dir.c_str(), 0755);
  ::mkdir((dir + "/pellion-support").c_str(), 0755);
  StartShell({.programDir = dir});
  EXPECT_FALSE(shell().supportEntryShown());
}

TEST_F(ShellTest, TheColourModeReloadsTheVisibleTransactionWindowOnly) {
  ASSERT_EQ(Sh("gsettings set org.gnome.desktop.interface color-scheme default").first, 0);
  StartShell();
  EXPECT_FALSE(IsDarkMode());
  ASSERT_TRUE(shell().windowTransactionShow(true, "result").ok());
  ASSERT_TRUE(shell().windowPrintShow().ok());
  ASSERT_FALSE(FindWindow(kPrint).empty());
  ASSERT_TRUE(WaitForPage(false, "document.getElementById('view').textContent", "\"result\""));
  ASSERT_TRUE(WaitForPage(true, "location.hash", "\"#/print\""));
  const int before = PageLoads(false);
  const int printBefore = PageLoads(true);
  ASSERT_EQ(Sh("gsettings set org.gnome.desktop.interface color-scheme prefer-dark").first, 0);
  ASSERT_TRUE(WaitForLog("System theme changed, reloading colors")) << log_.text();
  EXPECT_TRUE(testutil::WaitUntil([&] { return PageLoads(false) == before + 1; }, 30s));
  EXPECT_TRUE(IsDarkMode());
  EXPECT_EQ(GetSystemColors().theme, "dark");
  EXPECT_EQ(PageLoads(true), printBefore);
  // An absent transaction window is not touched.
  OnLoop([&] { shell().transactionWindow()->Close(); });
  ASSERT_EQ(Sh("gsettings set org.gnome.desktop.interface color-scheme default").first, 0);
  ASSERT_TRUE(testutil::WaitUntil([&] { return Count("System theme changed, reloading colors") == 2; }, 30s));
  EXPECT_FALSE(IsDarkMode());
  EXPECT_EQ(PageLoads(true), printBefore);
}


// ---- The program's pages in the real windows.

class PagesTest : public ShellTest {
 protected:
  PagesTest() { realPages_ = true; }

  // The outcome of a bound call in a page: "ok:<JSON>" or "err:<text>".
  std::string CallInPage(bool print, std::uint32_t id, const std::string& args = "") {
    const std::string slot = "window.__r" + std::to_string(id);
    Eval(print, lib::Sprintf("%s = undefined; kestova.call(%s%s%s).then(v => %s = 'ok:' + JSON.stringify(v === undefined ? null : v),"
                             " e => %s = 'err:' + e.message)",
                             slot, std::to_string(id), args.empty() ? "" : ", ", args, slot, slot));
    std::string got;
    testutil::WaitUntil(
        [&] {
          got = Eval(print, slot);
          return !got.empty() && got != "null" && got != "undefined";
        },
        30s);
    auto v = json::Parse(got);
    return v.ok() && v->is_string() ? v->as_string() : got;
  }
  std::vector<std::string> ServedScripts() {
    std::vector<std::string> out;
    OnLoop([&] {
      for (const std::string& p : shell().application().servedPaths()) {
        if (p.size() > 3 && p.compare(p.size() - 3, 3, ".js") == 0) out.push_back(p);
      }
    });
    return out;
  }
};

TEST_F(PagesTest, TheDarkThemeAndTheBoundMethodsReachThePage) {
  ASSERT_EQ(Sh("gsettings set org.gnome.desktop.interface color-scheme prefer-dark").first, 0);
  SetIDs("DESK-7", "DESK-7");
  StartShell();
  ASSERT_TRUE(shell().windowTransactionShow(true, "datasource").ok());
  const std::string id = FindWindow(kTransaction);
  ASSERT_FALSE(id.empty()) << log_.text();
  ASSERT_TRUE(WaitForPage(false, "document.documentElement.getAttribute('data-theme')", "\"dark\"")) << log_.text();
  EXPECT_EQ(Eval(false, "document.documentElement.style.getPropertyValue('--system-accent')"), "\"#0078D4\"");
  EXPECT_EQ(Eval(false, "document.documentElement.style.getPropertyValue('--system-accent-dark')"), "\"#005A9E\"");
  ASSERT_TRUE(WaitForPage(false, "document.querySelector('.title-bar-title') !== null", "true"));
  EXPECT_EQ(Eval(false, "document.querySelector('.title-bar-title').textContent"), "\"Pellion Kestova - Zpracování dokladu\"");
  EXPECT_EQ(Eval(false, "document.documentElement.lang"), "\"en\"");

  const std::string shot = tmp_.Path("pages-dark.png");
  ASSERT_EQ(Sh("import -window " + id + " '" + shot + "'").first, 0);
  std::printf("screenshot: %s\n", shot.c_str());
  if (const char* keep = std::getenv("KESTOVA_SHOT_DIR")) Sh(lib::Sprintf("cp '%s' '%s/'", shot, keep));

  // Every method answers through the runtime; errors carry their text.
  struct Case {
    std::uint32_t id;
    std::string args;
    std::string want;  // a prefix of the outcome
  } cases[] = {
      {1662067674u, "", "ok:{\"serverUrl\":\"\",\"validateCert\":false"},
      {601232530u, "", "ok:\"dark\""},
      {2977732305u, "", "ok:{\"theme\":\"dark\",\"accentColor\":\"#0078D4\""},
      {164136659u, "", "ok:null"},
      {405225106u, "", "ok:null"},
      {3389779345u, "", "ok:null"},
      {3351141521u, "'x'", "err:gRPC Desktop client is not initialized"},
      {4225049161u, "", "ok:{\"createdAt\":\"\""},
      {8632881u, "", "err:gRPC Desktop client is not initialized"},
      {4200284686u, "", "ok:null"},
      {2351044791u, "", "err:gRPC Desktop client is not initialized"},
      {2027264763u, "", "err:gRPC Desktop client is not initialized"},
      {1363023375u, "", "ok:\"en-US\""},
      {1132078465u, "", "ok:{\"clientId\":\"DESK-7\",\"connected\":false"},
      {3569501954u, "", "ok:[null,null]"},
      {256827771u, "{a: 1}", "ok:null"},
      {99u, "", "err:unknown method"},
      {4294967295u, "", "err:unknown method"},
  };
  for (const Case& c : cases) {
    const std::string got = CallInPage(false, c.id, c.args);
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.id << " gave " << got;
  }
  EXPECT_EQ(api_.context(), "{\"a\":1}");
  EXPECT_EQ(exports(), 1);
  EXPECT_EQ(CountWindows(kTransaction), 1);  // Escape's method did not close it: the group does not allow it
  // The last: the window closes itself.
  Eval(false, "kestova.call(73884528)");
  EXPECT_TRUE(testutil::WaitUntil([&] { return !shell().windowTransactionExists(); }, 30s));
  ASSERT_EQ(Sh("gsettings set org.gnome.desktop.interface color-scheme default").first, 0);
}

TEST_F(PagesTest, AFailedColourCallFallsBackToTheBrowserPreference) {
  ShellOptions opts;
  opts.methods[bindingID("MainService", "GetSystemColors")] = [](const std::string&) -> lib::Result<std::string> {
    return lib::Error("no colours");
  };
  StartShell(std::move(opts));
  ASSERT_TRUE(shell().windowTransactionShow(true, "result").ok());
  ASSERT_TRUE(WaitForPage(false, "document.documentElement.style.getPropertyValue('--system-accent')", "\"#0078D4\""))
      << log_.text();
  EXPECT_EQ(Eval(false, "document.documentElement.style.getPropertyValue('--system-accent-light')"), "\"#106EBE\"");
  EXPECT_EQ(Eval(false, "document.documentElement.getAttribute('data-theme') === "
                        "(matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light')"),
            "true");
  // A "/whttp" route's failure reaches the page with its body text.
  Eval(false, "fetch('/whttp/datasources').then(async r => window.f = r.status + ' ' + r.headers.get('X-Content-Type-Options') + ' ' + await r.text())");
  EXPECT_TRUE(WaitForPage(false, "window.f", "\"500 nosniff Server URL is not configured\\n\""));
}

TEST_F(PagesTest, ThePrintRouteLoadsItsViewAloneAndItsTitleBarClosesThePrintWindow) {
  StartShell();
  ASSERT_TRUE(shell().windowPrintShow().ok());
  ASSERT_FALSE(FindWindow(kPrint).empty()) << log_.text();
  ASSERT_TRUE(WaitForPage(true, "document.querySelector('[data-view=Print]') !== null", "true")) << log_.text();
  std::vector<std::string> views;
  for (const std::string& s : ServedScripts()) {
    if (s.find("View-") != std::string::npos) views.push_back(s.substr(0, s.find('-')));
  }
  EXPECT_THAT(views, ::testing::ElementsAre("/assets/PrintView"));
  EXPECT_EQ(Eval(true, "document.querySelector('.title-bar-title').textContent"), "\"Pellion Kestova - Nastavení\"");
  Eval(true, "document.querySelector('.title-bar-close').click()");
  EXPECT_TRUE(testutil::WaitUntil([&] { return CountWindows(kPrint) == 0; }, 30s));
}

TEST_F(PagesTest, EscapeClosesTheTransactionWindowFromEitherWindowAndThePrintWindowClosesByItsTitleBar) {
  DeviceLinkHarness h({.configJSON = MRZGroupConfig()});
  SetIDs("DESK-1", "DESK-1");
  Link& link = Connect(h);
  ASSERT_TRUE(WaitForLog("Config received from server")) << log_.text();
  app_.groupConfig.Update([](clientconfig::JSONConfig& g) { g.CloseTransactionOnEsc = true; });
  ASSERT_TRUE(link.grpcStartOnlineTransaction(kDataset, "", "").ok()) << log_.text();
  ASSERT_FALSE(FindWindow(kTransaction).empty()) << log_.text();
  ASSERT_TRUE(WaitForPage(false, "location.hash", "\"#/processing\""));
  const std::string txID = app_.startedTransaction.Get().TransactionID;
  ASSERT_FALSE(txID.empty());
  EXPECT_EQ(json::Parse(CallInPage(false, 4225049161u).substr(3))->Find("status")->as_string(), "WAITING_FOR_MRZ");

  ASSERT_TRUE(shell().windowPrintShow().ok());
  ASSERT_FALSE(FindWindow(kPrint).empty());
  ASSERT_TRUE(WaitForPage(true, "document.querySelector('[data-view=Print]') !== null", "true")) << log_.text();
  // Only the print view's script came besides the shell's.
  std::vector<std::string> views;
  for (const std::string& s : ServedScripts()) {
    if (s.find("View-") != std::string::npos) views.push_back(s.substr(0, s.find('-')));
  }
  EXPECT_THAT(views, ::testing::Contains("/assets/PrintView"));
  EXPECT_THAT(views, ::testing::Contains("/assets/ProcessingView"));  // the transaction window's
  EXPECT_THAT(views, ::testing::Each(::testing::AnyOf("/assets/PrintView", "/assets/ProcessingView")));

  // Escape in the print window closes the transaction window only.
  ASSERT_TRUE(WaitForPage(true, "typeof kestova", "\"object\""));
  Eval(true, "window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}))");
  EXPECT_TRUE(testutil::WaitUntil([&] { return !shell().windowTransactionExists(); }, 30s)) << log_.text();
  auto t = h.store().Get(txID);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->TransactionInfo.Status, "CANCELED");
  EXPECT_EQ(json::Parse(CallInPage(true, 4225049161u).substr(3))->Find("status")->as_string(), "");
  // The print window stays. Right after the transaction window closes, a
  // loaded X server has been seen to list it as not viewable for a moment,
  // so it is waited for; the shell must still hold it.
  EXPECT_TRUE(testutil::WaitUntil([&] { return CountWindows(kPrint) == 1; }, 30s));
  OnLoop([&] { EXPECT_NE(shell().printWindow(), nullptr); });

  const std::string shot = tmp_.Path("pages-print.png");
  ASSERT_EQ(Sh("import -window " + FindWindow(kPrint) + " '" + shot + "'").first, 0);
  std::printf("screenshot: %s\n", shot.c_str());
  if (const char* keep = std::getenv("KESTOVA_SHOT_DIR")) Sh(lib::Sprintf("cp '%s' '%s/'", shot, keep));

  // The print view's title bar closes its own window.
  EXPECT_EQ(Eval(true, "document.querySelector('.title-bar-title').textContent"), "\"Pellion Kestova - Nastavení\"");
  Eval(true, "document.querySelector('.title-bar-close').click()");
  EXPECT_TRUE(testutil::WaitUntil([&] { return CountWindows(kPrint) == 0; }, 30s));
  OnLoop([&] { EXPECT_EQ(shell().printWindow(), nullptr); });
}

}  // namespace
}  // namespace kestova::desktop

namespace kestova::desktop {
namespace {

// The built program on the screen: the server's "QUIT" ends it with code 0.
TEST(ShellProgramTest, TheServersQuitEndsTheProgramOnTheToolkitWithCodeZero) {
  DeviceLinkHarness h({.configJSON = MRZGroupConfig()});
  testutil::TempDir dir;
  ::mkdir(dir.Path("data").c_str(), 0755);
  ::mkdir(dir.Path("run").c_str(), 0700);
  testutil::WriteFile(dir.Path("data/config.json"),
                      lib::Sprintf(R"({"serverUrl": "http://127.0.0.1:%d", "logLevel": "debug"})", h.port()));
  testutil::WriteFile(dir.Path("data/id.txt"), "DESK-QUIT-2");
  testutil::Process p({testutil::BuildPath(KESTOVA_DESKTOP_BINARY)},
                      {"VOZOZUDED_DATA_DIR=" + dir.Path("data"), "XDG_RUNTIME_DIR=" + dir.Path("run"), "CLIENTNAME=",
                       "HOME=" + dir.Path("home")},
                      dir.Path("out"));
  ASSERT_TRUE(testutil::WaitUntil([&] { return h.streams().sendQuitEvent("DESK-QUIT-2"); }, 60s))
      << testutil::ReadFile(dir.Path("data/logs/application.log"));
  EXPECT_EQ(p.Wait(), 0) << p.err();
  const std::string log = testutil::ReadFile(dir.Path("data/logs/application.log"));
  EXPECT_THAT(log, HasSubstr("appInit"));  // the toolkit's shell ran
  EXPECT_THAT(log, HasSubstr("Events: received QUIT command from server - terminating application"));
  EXPECT_THAT(log, HasSubstr("Application ended"));
}

TEST_F(ShellTest, AnExportWithoutAWindowReportsItsFailureAsANotification) {
  DeviceLinkHarness h({.configJSON = MRZGroupConfig()});
  SetIDs("DESK-1", "DESK-1");
  Connect(h);
  ASSERT_FALSE(shell().windowTransactionExists());
  TransactionExport exporter(app_);
  const std::string want = "Transaction export failed: server error: No completed transaction found for this device";
  EXPECT_EQ(app_.hooks.exportHandler().message(),
            "server error: No completed transaction found for this device");
  const char* logPath = std::getenv("KESTOVA_NOTIFY_LOG");
  ASSERT_NE(logPath, nullptr);
  EXPECT_TRUE(testutil::WaitUntil(
      [&] {
        const std::string calls = testutil::ReadFile(logPath);
        return calls.find("Notify") != std::string::npos && calls.find("Export failed") != std::string::npos &&
               calls.find(want) != std::string::npos;
      },
      30s))
      << testutil::ReadFile(logPath) << log_.text();
  EXPECT_FALSE(shell().windowTransactionExists());
}

}  // namespace
}  // namespace kestova::desktop

// ---- A passport read from the start to the export, in the real windows
// against the server's TLS port.

namespace kestova::desktop {
namespace {

constexpr std::uint32_t kReportMethod = 91;  // the page's reports to the test

class RoadTest : public PagesTest {
 protected:
  // One MRZ dataset, no automatic processing, the data file with the
  // transaction's id and the portrait beside it, the loopback API's reply
  // with the caller's own id. The dataset is the source's default on
  // request (a start that names the source alone needs one).
  std::string RoadConfig(bool asDefault) {
    return lib::Sprintf(R"({"groups": [{"uuid": "%s", "name": "Default", "dataSourceEnabled": ["MRZ"],
      "datasourceMrz": {"desko": true, "autoProcessEnabled": false, "defaultDataSet": "%s",
        "datasets": [{"uuid": "%s", "name": "MRZ", "enabled": true}]},
      "dataOutputFile": {"enabled": true, "path": "%s", "templateId": "tpl-file", "writeMode": "overwrite",
        "photoPath": "%s", "photoFormat": "png"},
      "dataOutputApiServer": {"enabled": true, "responseTemplateId": "tpl-api"}}]})",
                        kGroup, asDefault ? kDataset : "", kDataset, dataFile(), photoFile());
  }
  std::string dataFile() const { return tmp_.path() + "/out/transaction.txt"; }
  std::string photoFile() const { return tmp_.path() + "/out/photo.png"; }

  // The server with its placeholder portrait and the two templates.
  std::unique_ptr<DeviceLinkHarness> StartServer(bool defaultDataset = false) {
    ::mkdir(tmp_.Path("out").c_str(), 0755);
    kestova::testing::DeviceLinkHarnessOptions o;
    o.configJSON = RoadConfig(defaultDataset);
    o.frontDoor = true;
    o.prepare = [this](const std::string& dir) {
      ::mkdir((dir + "/faces").c_str(), 0755);
      face_ = dir + "/faces/F.png";
      Sh(lib::Sprintf("convert -size 60x80 gradient:navy-orange '%s'", face_));
    };
    auto h = std::make_unique<DeviceLinkHarness>(std::move(o));
    for (auto [id, content] : {std::pair{"tpl-file", "{{.TransactionInfo.ID}}"},
                               std::pair{"tpl-api", "{{.TransactionInfo.CustomTransactionID}}"}}) {
      server::tTemplate t;
      t.ID = t.Name = id;
      t.Format = "txt";
      t.Content = content;
      EXPECT_TRUE(server::saveTemplate(h->db(), t, lib::SystemClock()).ok());
    }
    return h;
  }

  // The program on the server's TLS port, with the page's report method.
  void ConnectTLS(DeviceLinkHarness& h) {
    SetIDs("DESK-1", "DESK-1");
    app_.config.Replace(WithServer(lib::Sprintf("https://127.0.0.1:%d", h.frontDoor()->port())));
    ShellOptions opts;
    opts.methods[kReportMethod] = [this](const std::string& args) -> lib::Result<std::string> {
      std::lock_guard g(reportMu_);
      reports_.push_back(args + (shell().windowTransactionExists() ? " open" : " closed"));
      return std::string("null");
    };
    StartShell(std::move(opts));
    ASSERT_TRUE(testutil::WaitUntil([&] { return app_.link && app_.link->streamOpen(); }, 60s)) << log_.text();
    ASSERT_TRUE(WaitForLog("Config received from server")) << log_.text();
  }
  std::vector<std::string> reports() {
    std::lock_guard g(reportMu_);
    return reports_;
  }

  // The page's text holds `text`.
  ::testing::AssertionResult WaitForText(const std::string& text) {
    std::string quoted;
    json::AppendString(quoted, text);
    return WaitForPage(false, "document.body.innerText.includes(" + quoted + ")", "true");
  }

  // A screenshot of the transaction window, kept in $KESTOVA_SHOT_DIR.
  void Shot(const std::string& name) {
    const std::string shot = tmp_.Path(name);
    const std::string id = FindWindow(kTransaction);
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(Sh("import -window " + id + " '" + shot + "'").first, 0);
    std::printf("screenshot: %s\n", shot.c_str());
    if (const char* keep = std::getenv("KESTOVA_SHOT_DIR")) Sh(lib::Sprintf("cp '%s' '%s/'", shot, keep));
  }

  // The tray's start entry's request; the single dataset starts by itself
  // and waits for the reader; the driver's read brings the result view.
  // Gives the transaction's id.
  std::string ReadPassport(DeviceLinkHarness& h, kestova::testing::Client& driver) {
    const std::string before = app_.startedTransaction.Get().TransactionID;
    EXPECT_TRUE(shell().windowTransactionShow(true, "datasource").ok());
    EXPECT_FALSE(FindWindow(kTransaction).empty()) << log_.text();
    EXPECT_TRUE(testutil::WaitUntil(
        [&] {
          const std::string id = app_.startedTransaction.Get().TransactionID;
          return !id.empty() && id != before;
        },
        60s))
        << log_.text();
    EXPECT_TRUE(WaitForPage(false, "location.hash", "\"#/processing\"")) << log_.text();
    EXPECT_TRUE(WaitForText("Čekání na načtení dokladu...")) << Eval(false, "document.body.innerText");
    const std::string txID = app_.startedTransaction.Get().TransactionID;
    grpc::Status st = driver.SendMRZ();
    EXPECT_TRUE(st.ok()) << st.error_message();
    EXPECT_TRUE(WaitForPage(false, "location.hash", "\"#/result\"")) << log_.text();
    EXPECT_TRUE(WaitForPage(false, "(document.querySelector('[data-key=surname] [data-test=value]') || {}).textContent",
                            "\"ERIKSSON\""))
        << Eval(false, "document.body.innerText") << log_.text();
    auto t = h.store().Get(txID);
    EXPECT_TRUE(t && t->TransactionInfo.Status == "CONFIRM");
    return txID;
  }

  // Once the export view is there, the page reports "Dokončeno" as soon as
  // it shows it, and the test's method notes whether the window was still
  // open then.
  void WatchForDone() {
    ASSERT_TRUE(WaitForPage(false, "location.hash", "\"#/export\"")) << log_.text();
    Eval(false, lib::Sprintf("(() => { const done = () => document.body.innerText.includes('Dokončeno');"
                             " const report = () => kestova.call(%s, 'done');"
                             " if (done()) { report(); return }"
                             " new MutationObserver((_, o) => { if (done()) { o.disconnect(); report() } })"
                             ".observe(document.body, {subtree: true, childList: true, characterData: true}) })()",
                             std::to_string(kReportMethod)));
  }

  void Approve() { Eval(false, "document.querySelector('[data-test=approve]').click()"); }

  std::string face_;
  std::mutex reportMu_;
  std::vector<std::string> reports_;  // guarded by reportMu_
};

TEST_F(RoadTest, AReadIsApprovedExportedToTheFileAndTheWindowClosesItself) {
  auto h = StartServer();
  ConnectTLS(*h);
  TransactionExport exporter(app_);
  auto driver = h->Driver("DESK-1", "pc-test");
  auto driverEvents = driver.OpenEvents(/*driver=*/true);
  ASSERT_FALSE(driverEvents->Next().empty());

  const std::string txID = ReadPassport(*h, driver);
  ASSERT_FALSE(txID.empty());
  Shot("road-result.png");
  Approve();
  WatchForDone();
  EXPECT_TRUE(testutil::WaitUntil([&] { return !reports().empty(); }, 60s)) << log_.text();
  EXPECT_THAT(reports(), ::testing::ElementsAre("[\"done\"] open"));
  EXPECT_TRUE(testutil::WaitUntil([&] { return !shell().windowTransactionExists(); }, 30s)) << log_.text();

  EXPECT_EQ(testutil::ReadFile(dataFile()), txID);
  const std::string face = testutil::ReadFile(face_);
  ASSERT_FALSE(face.empty());
  EXPECT_TRUE(testutil::ReadFile(photoFile()) == face) << "the photo differs from the server's portrait";
  auto t = h->store().Get(txID);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->TransactionInfo.Status, "COMPLETED");
}

// The result view follows the system's locale; one read is approved and
// exported, another is rejected after its surname was copied.
TEST_F(RoadTest, TheResultViewSpeaksTheSystemsLocaleAndItsButtonsDecide) {
  auto h = StartServer();
  ConnectTLS(*h);
  TransactionExport exporter(app_);
  auto driver = h->Driver("DESK-1", "pc-test");
  auto driverEvents = driver.OpenEvents(/*driver=*/true);
  ASSERT_FALSE(driverEvents->Next().empty());

  struct Case {
    const char* lang;
    std::vector<std::string> texts;  // shown by the result view
    bool approve;                    // else the surname is copied and the read rejected
  } cases[] = {
      {"cs_CZ.UTF-8", {"UTO → Utopie", "F → Žena", "1974-08-12 → 12. srpna 1974"}, true},
      {"C", {"UTO → Utopia", "F → Female", "1974-08-12 → August 12, 1974"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang);
    SetEnv("LANG", std::string(c.lang));
    const std::string txID = ReadPassport(*h, driver);
    ASSERT_FALSE(txID.empty());
    for (const std::string& text : c.texts) {
      EXPECT_TRUE(WaitForText(text)) << text << " not in\n" << Eval(false, "document.body.innerText");
    }
    Shot(lib::Sprintf("result-%s.png", std::string(c.lang).substr(0, 2)));
    if (c.approve) {
      Approve();
      EXPECT_TRUE(testutil::WaitUntil([&] { return !shell().windowTransactionExists(); }, 60s)) << log_.text();
      EXPECT_EQ(testutil::ReadFile(dataFile()), txID);
      auto t = h->store().Get(txID);
      ASSERT_TRUE(t);
      EXPECT_EQ(t->TransactionInfo.Status, "COMPLETED");
      continue;
    }
    Eval(false, "document.querySelector('[data-key=surname] [data-test=copy]').click()");
    std::string clip;
    EXPECT_TRUE(testutil::WaitUntil(
        [&] {
          clip = Sh("xclip -o -selection clipboard 2>/dev/null").second;
          return clip == "ERIKSSON";
        },
        30s))
        << clip;
    Eval(false, "document.querySelector('[data-test=reject]').click()");
    EXPECT_TRUE(testutil::WaitUntil([&] { return !shell().windowTransactionExists(); }, 60s)) << log_.text();
    auto t = h->store().Get(txID);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->TransactionInfo.Status, "CANCELED");
  }
}

// A local application starts a verification through the loopback API with
// its own id, and reads the reply once the operator approved it, twice.
TEST_F(RoadTest, TheLoopbackAPIsCallerGetsItsOwnIdBackAfterTheApproval) {
  auto h = StartServer(/*defaultDataset=*/true);
  ConnectTLS(*h);
  TransactionExport exporter(app_);
  APIServer api(app_, APIServerDeps::ForApp(app_));
  clientconfig::JSONAPIServerConfig cfg;
  cfg.Enabled = true;
  cfg.Port = testing::FreePort();
  api.apiServerHandler(cfg);
  ASSERT_TRUE(api.running()) << log_.text();
  auto driver = h->Driver("DESK-1", "pc-test");
  auto driverEvents = driver.OpenEvents(/*driver=*/true);
  ASSERT_FALSE(driverEvents->Next().empty());

  const std::string url = lib::Sprintf("http://127.0.0.1:%d/api/v1/transaction", cfg.Port);
  auto curl = [&](const std::string& method, const std::string& target) {
    return Sh("curl -sS --noproxy '*' -X " + method + " '" + target + "'");
  };
  auto [rc, started] = curl("POST", url + "?datasource=MRZ&trigger_id=T-1");
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(started, "{\"status\":\"started\",\"message\":\"Transaction started\"}\n");
  ASSERT_TRUE(testutil::WaitUntil([&] { return !app_.startedTransaction.Get().TransactionID.empty(); }, 60s))
      << log_.text();
  const std::string txID = app_.startedTransaction.Get().TransactionID;
  ASSERT_FALSE(FindWindow(kTransaction).empty()) << log_.text();
  ASSERT_TRUE(WaitForPage(false, "location.hash", "\"#/processing\"")) << log_.text();
  ASSERT_TRUE(driver.SendMRZ().ok());
  ASSERT_TRUE(WaitForPage(false, "(document.querySelector('[data-test=approve]') || {}).disabled", "false"))
      << log_.text();
  Approve();
  ASSERT_TRUE(testutil::WaitUntil([&] { return !shell().windowTransactionExists(); }, 60s)) << log_.text();
  auto t = h->store().Get(txID);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->TransactionInfo.CustomTransactionID, "T-1");
  for (int i = 0; i < 2; ++i) {
    auto [grc, reply] = curl("GET", url);
    EXPECT_EQ(grc, 0);
    EXPECT_EQ(reply, "T-1") << "GET " << i + 1;
  }
  EXPECT_TRUE(api.apiServerStop().ok());
}

}  // namespace
}  // namespace kestova::desktop
