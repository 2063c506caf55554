// The desktop program's web-view layer on GTK 3 and WebKitGTK: frameless
// windows that show the pages embedded into the program, served from the
// "app" scheme; "/whttp" requests go to an in-process handler; pages call
// bound methods by number and receive events.
//
//   webview::Loop loop;                        // on the thread that runs the UI
//   webview::Application app(loop, {.assets = kPages, .dataDir = dir, ...});
//   webview::Window* w = app.CreateWindow({.title = "...", .width = 800, ...});
//   w->OnReady([&] { w->Show(); });
//   loop.Run();                                // until loop.Quit()
//
// Every GTK and WebKit call runs on the loop's thread. Other threads hand
// work to it with Loop::Post (not waited for) or Loop::Invoke (waited for).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "lib/error.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace kestova::lib {
class TaskGroup;
}

namespace kestova::webview {

// One file embedded into the program at build time.
struct Asset {
  std::string_view path;  // "/index.html"
  std::string_view content;
};

// Opens the display; false when there is none.
bool InitToolkit();

// The UI loop and the hand-over of work to its thread.
class Loop {
 public:
  Loop();  // the calling thread becomes the loop's thread
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Runs until Quit; after it returns no more work is taken.
  void Run();
  // Ends Run (from any thread).
  void Quit();
  bool OnLoopThread() const { return std::this_thread::get_id() == thread_; }

  // Runs fn on the loop's thread, not waited for. False when the loop has
  // ended (fn is not run).
  bool Post(std::function<void()> fn);
  // Runs fn on the loop's thread and waits for it; directly when called there.
  // Error "application has ended" when the loop has ended before fn ran.
  lib::Status Invoke(const std::function<void()>& fn);
  // Runs fn on the loop's thread after `ms` milliseconds, not waited for.
  void After(unsigned ms, std::function<void()> fn);

 private:
  struct Job;
  static int RunJob(void* job);
  std::thread::id thread_;
  std::mutex mu_;
  bool ended_ = false;  // guarded by mu_
  int pending_ = 0;     // guarded by mu_: jobs handed over and not yet run or dropped
  std::condition_variable idle_;
};

struct Rgb {
  std::uint8_t r = 255, g = 255, b = 255;
};

// One "/whttp" request of a page (path and query after "/whttp").
struct HttpRequest {
  std::string method;
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Runs on a worker thread, never on the loop's.
using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// A bound method: the call's arguments as a JSON array text; the result as
// JSON text ("" for none). An error rejects the page's promise with its text.
// Runs on a worker thread, never on the loop's.
using Method = std::function<lib::Result<std::string>(const std::string& argsJSON)>;

struct ApplicationOptions {
  std::span<const Asset> assets;  // the page origin: "app://kestova/<path>"
  std::string dataDir;            // the browser's data and cache folders live here
  HttpHandler whttp;
  std::map<std::uint32_t, Method> methods;  // by the number the page calls
};

struct WindowOptions {
  std::string name;   // the internal name
  std::string title;  // also how forceWindowToTop finds it
  int width = 800;
  int height = 600;
  // The top-left corner; (-1, -1): centred on the primary monitor.
  int x = -1;
  int y = -1;
  bool hidden = false;
  bool alwaysOnTop = false;
  Rgb background;
  std::string url;  // the first page, relative to "app://kestova/index.html": "#/print"
};

class Application;

// A window with its page. Owned by its Application; every call on the
// loop's thread. The window is deleted after its closing hook has run.
class Window {
 public:
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const WindowOptions& options() const { return opts_; }
  void Show();
  bool IsVisible() const;
  void Focus();
  // Relative to the page origin's index.html: "#/result".
  void Navigate(const std::string& relative);
  // Runs the closing hook, then deletes the window.
  void Close();
  void Eval(const std::string& script);
  // Test-only: runs a script and passes its value as JSON text ("" on error).
  void EvalForTest(const std::string& script, std::function<void(std::string)> done);
  // Finished page loads since creation (test-only).
  int pageLoads() const { return pageLoads_; }
  std::string uri() const;
  // Sends a page event: the subscribers of `name` get the values (JSON texts).
  void Emit(const std::string& name, const std::vector<std::string>& valuesJSON);
  // Lifts the window above the others, then lets it be stacked normally
  // again (unless it is always on top); takes the focus.
  void Raise();

  void OnClosing(std::function<void()> fn) { onClosing_ = std::move(fn); }
  void OnReady(std::function<void()> fn) { onReady_ = std::move(fn); }

 private:
  friend class Application;
  Window(Application& app, WindowOptions opts);
  static int HandleDelete(GtkWidget*, void*, void* self);
  static void HandleDestroy(GtkWidget*, void* self);

  Application& app_;
  WindowOptions opts_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::function<void()> onClosing_;
  std::function<void()> onReady_;
  int pageLoads_ = 0;
  bool closing_ = false;

 public:  // for the signal handlers
  void PageLoaded() { ++pageLoads_; }
  void PageReady() {
    if (onReady_) onReady_();
  }
};

class Application {
 public:
  // On the loop's thread.
  Application(Loop& loop, ApplicationOptions opts);
  ~Application();  // closes the windows left
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  Loop& loop() { return loop_; }
  // Null when the window cannot be made.
  Window* CreateWindow(WindowOptions opts);
  // The open windows, oldest first.
  std::vector<Window*> windows() const;
  // Every path asked of the page origin so far, in order (test-only; on the
  // loop's thread).
  const std::vector<std::string>& servedPaths() const { return served_; }
  // The primary monitor's size; (0, 0) when unknown.
  static std::pair<int, int> ScreenSize();

  // Internal: the scheme's and the bound calls' entry points.
  void ServeScheme(void* request);
  void HandleCall(Window* from, const std::string& message, void* reply, void* jsContext);
  static void Respond(void* request, int status, const std::string& mime,
                      const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body);
  void Forget(Window* w);

 private:
  Loop& loop_;
  ApplicationOptions opts_;
  std::map<std::string, std::string_view> assets_;
  WebKitWebContext* context_ = nullptr;
  std::vector<std::unique_ptr<Window>> windows_;
  std::vector<std::string> served_;  // on the loop's thread
  // The bound calls and "/whttp" requests in progress (worker threads).
  std::unique_ptr<lib::TaskGroup> tasks_;
};

// The page origin.
inline constexpr std::string_view kOrigin = "app://kestova";

// The page-side runtime injected into every page at document start.
extern const char* const kPageRuntime;

// The MIME type of an asset path by its extension.
std::string_view MimeType(std::string_view path);

}  // namespace kestova::webview
