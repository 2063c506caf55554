/*
 * Runs GTK windows around WebKit pages and connects the pages to C++ methods. A page's call
 * arrives as a script message; HandleCall finds the method by id, starts it as a task, and the
 * answer returns through a job posted to the Loop. Requests of the app scheme go to ServeScheme,
 * which answers /whttp paths by the same task and job route and other paths from assets_.
 * Application owns the windows, and Window::Close ends in Forget, which deletes the window. The
 * Loop counts queued jobs in pending_, so that Run can drain them once ended_ is set.
 */
#include "desktop/webview/webview.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <string>

#include "lib/json.h"
#include "lib/task_group.h"

namespace kestova::webview {

// webview_x11.cc: the X server's time for a window of it, else 0.
unsigned X11ServerTime(GdkWindow* w);

namespace {

// The same name is written out in kPageRuntime and in the signal that CreateWindow connects; all
// three must agree or calls from the page do not arrive.
constexpr const char* kHandlerName = "kestova";
constexpr std::string_view kWhttpPrefix = "/whttp";

std::string Str(const char* s) { return s ? std::string(s) : std::string(); }

}  // namespace

// The script put into each page before its own code. call posts the id and arguments and returns a
// promise: the reply text is parsed as JSON, an empty one becomes undefined, and a rejection
// becomes an Error. on returns a function that ends the subscription. __kestovaEmit, which
// Window::Emit calls, walks a copy of the subscriber set, so a subscriber may remove itself while
// it runs. The first line keeps an existing runtime and its subscribers.
const char* const kPageRuntime = R"JS((() => {
  if (window.kestova) return;
  const subscribers = new Map();
  const post = (message) => window.webkit.messageHandlers.kestova.postMessage(JSON.stringify(message));
  window.kestova = {
    call(id, ...args) {
      return post({call: id, args}).then(
        (text) => (text === '' || text === undefined || text === null ? undefined : JSON.parse(text)),
        (e) => { throw new Error(typeof e === 'string' ? e : (e && e.message) || String(e)); });
    },
    on(name, fn) {
      let set = subscribers.get(name);
      if (!set) subscribers.set(name, set = new Set());
      set.add(fn);
      return () => { set.delete(fn); };
    },
    ready() { return post({ready: true}); },
  };
  Object.defineProperty(window, '__kestovaEmit', {
    value: (name, values) => {
      const set = subscribers.get(name);
      if (set) for (const fn of [...set]) fn(...values);
    },
  });
})();)JS";

// Compares the end of the path, case included, so "/A.PNG" gets the general type. ".mjs" needs its
// own test because it does not end in ".js".
std::string_view MimeType(std::string_view path) {
  auto ends = [&](std::string_view ext) { return path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext; };
  if (ends(".html")) return "text/html";
  if (ends(".js") || ends(".mjs")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".json")) return "application/json";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".jpg") || ends(".jpeg")) return "image/jpeg";
  if (ends(".woff2")) return "font/woff2";
  if (ends(".woff")) return "font/woff";
  if (ends(".ttf")) return "font/ttf";
  if (ends(".ico")) return "image/x-icon";
  return "application/octet-stream";
}

// Returns false when no display can be opened, where plain gtk_init would end the program.
bool InitToolkit() { return gtk_init_check(nullptr, nullptr) == TRUE; }

// ---- Loop

struct Loop::Job {
  Loop* loop;
  std::function<void()> fn;
};

// The constructing thread is recorded as the loop's own, so the Loop must be made on the thread
// that will call Run.
Loop::Loop() : thread_(std::this_thread::get_id()) {}

Loop::~Loop() {
  // ended_ is set before draining, so Post refuses new jobs and RunJob drops the queued ones. The
  // lock is released first because RunJob takes it.
  std::unique_lock g(mu_);
  ended_ = true;
  g.unlock();
  // Jobs handed over after the end are dropped by RunJob: let them drain.
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

// Blocks until Quit, then marks the end and keeps turning the context until pending_ is 0. Timers
// from After are counted too, so Run returns after the last of them has come due.
void Loop::Run() {
  gtk_main();
  {
    std::lock_guard g(mu_);
    ended_ = true;
  }
  // The jobs handed over before the end run as drops, so that no one waits.
  for (;;) {
    {
      std::lock_guard g(mu_);
      if (pending_ == 0) break;
    }
    // Waits for the next source with mu_ released, since RunJob needs it to lower the count.
    g_main_context_iteration(nullptr, TRUE);
  }
}

// Goes through Post, so it can be called from other threads and takes effect after the jobs queued
// before it. Outside a running gtk_main the job does nothing.
void Loop::Quit() {
  Post([] {
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

// The callback of both Post and After. It owns the job from here on, and reads ended_ under the
// lock but runs fn without it, so that fn may itself call Post or After.
int Loop::RunJob(void* data) {
  std::unique_ptr<Job> job(static_cast<Job*>(data));
  Loop* loop = job->loop;
  bool ended;
  {
    std::lock_guard g(loop->mu_);
    ended = loop->ended_;
  }
  if (!ended) job->fn();
  job.reset();  // whatever fn holds goes before the count says so
  std::lock_guard g(loop->mu_);
  --loop->pending_;
  loop->idle_.notify_all();
  // Removes the source, so each job runs once.
  return G_SOURCE_REMOVE;
}

// Returns false once the loop has ended, and fn is then dropped unrun. The check and the count
// share one lock: either Run's drain sees this job in pending_, or Post refuses it.
bool Loop::Post(std::function<void()> fn) {
  {
    std::lock_guard g(mu_);
    if (ended_) return false;
    ++pending_;
  }
  // Always queued, also from the loop's own thread (g_main_context_invoke
  // would run it at once there).
  GSource* src = g_idle_source_new();
  // Idle sources start at a lower priority, behind GTK's redraws; at the default one, jobs are not
  // held up by painting.
  g_source_set_priority(src, G_PRIORITY_DEFAULT);
  // The job passes to RunJob, which deletes it; no destroy function is given here.
  g_source_set_callback(src, &Loop::RunJob, new Job{this, std::move(fn)}, nullptr);
  g_source_attach(src, nullptr);
  // The context holds its own reference after the attach.
  g_source_unref(src);
  return true;
}

// Runs fn on the loop's thread and returns when it is done, or with an error when the loop ended
// first. fn can be captured by reference because this call does not return while the job may still
// use it.
lib::Status Loop::Invoke(const std::function<void()>& fn) {
  // Waiting here for a job on the same thread would block for ever, so fn is called directly.
  if (OnLoopThread()) {
    fn();
    return {};
  }
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    // ran says that fn was executed, finished that the job is gone; finished without ran means
    // that it was dropped.
    bool ran = false;
    bool finished = false;
  };
  auto done = std::make_shared<Done>();
  // The job object carries the marker: when it is dropped unrun, the waiter
  // still wakes.
  struct Marker {
    std::shared_ptr<Done> d;
    ~Marker() {
      std::lock_guard g(d->mu);
      d->finished = true;
      d->cv.notify_all();
    }
  };
  // Shared, because std::function may copy the closure: the destructor must run once, when the
  // last copy goes.
  auto marker = std::shared_ptr<Marker>(new Marker{done});
  const bool posted = Post([&fn, done, marker]() mutable {
    fn();
    std::lock_guard g(done->mu);
    done->ran = true;
  });
  // Gives up this function's own reference; while it lived, the marker could not be destroyed and
  // the wait below would not end.
  marker.reset();
  if (!posted) return lib::Error("application has ended");
  std::unique_lock g(done->mu);
  // The condition also covers a job that finished before the wait began.
  done->cv.wait(g, [&] { return done->finished; });
  if (!done->ran) return lib::Error("application has ended");
  return {};
}

// Runs fn on the loop's thread after at least ms milliseconds. After the end, fn is dropped and
// the caller is not told, unlike with Post.
void Loop::After(unsigned ms, std::function<void()> fn) {
  auto* job = new Job{this, std::move(fn)};
  {
    std::lock_guard g(mu_);
    if (ended_) {
      delete job;
      return;
    }
    ++pending_;
  }
  // The timer source belongs to the default context: the loop's thread runs it.
  GSource* src = g_timeout_source_new(ms);
  g_source_set_callback(src, &Loop::RunJob, job, nullptr);
  g_source_attach(src, nullptr);
  g_source_unref(src);
}

// ---- Window

namespace {

// The finished event also comes after a failed load, so PageLoaded does not prove that the page is
// there.
void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  if (event == WEBKIT_LOAD_FINISHED) static_cast<Window*>(self)->PageLoaded();
}

gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;  // no menu
}

bool IsOwnScheme(const char* uri) { return uri != nullptr && g_str_has_prefix(uri, "app:"); }

// Keeps the view on app: addresses. Other navigations are ignored, and requests for a new window
// are refused whatever their address. TRUE tells WebKit that the decision has been made.
gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !IsOwnScheme(webkit_uri_request_get_uri(req))) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;  // the default: responses are shown
}

// Reached when the page calls window.close().
void OnWebViewClose(WebKitWebView*, gpointer self) { static_cast<Window*>(self)->Close(); }

}  // namespace

Window::Window(Application& app, WindowOptions opts) : app_(app), opts_(std::move(opts)) {}

Window::~Window() {
  if (window_ != nullptr) {
    // Disconnected before the destroy, which would otherwise call HandleDestroy with an object
    // that is already being torn down.
    g_signal_handlers_disconnect_by_data(window_, this);
    if (view_ != nullptr) g_signal_handlers_disconnect_by_data(view_, this);
    gtk_widget_destroy(window_);
  }
}

void Window::Show() {
  if (window_ != nullptr) gtk_widget_show_all(window_);
}

bool Window::IsVisible() const { return window_ != nullptr && gtk_widget_get_visible(window_); }

void Window::Focus() {
  if (window_ == nullptr) return;
  gtk_window_present(GTK_WINDOW(window_));
  gtk_widget_grab_focus(GTK_WIDGET(view_));
}

// Brings the window to the front. A window manager may refuse a request that carries no event
// time, so outside an event the X server's time is used. Keep-above is switched on for the raise
// and then put back to the window's own option.
void Window::Raise() {
  // Before it is realized the widget has no GdkWindow to raise.
  if (window_ == nullptr || !gtk_widget_get_realized(window_)) return;
  GdkWindow* gw = gtk_widget_get_window(window_);
  guint32 now = gtk_get_current_event_time();
  if (now == GDK_CURRENT_TIME) now = X11ServerTime(gw);
  gtk_window_present_with_time(GTK_WINDOW(window_), now);
  gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
  gdk_window_raise(gw);
  gtk_window_set_keep_above(GTK_WINDOW(window_), opts_.alwaysOnTop ? TRUE : FALSE);
}

// The argument is appended as it is, so "?a=1" loads /index.html?a=1 under kOrigin; an empty one
// loads the plain page.
void Window::Navigate(const std::string& relative) {
  if (view_ == nullptr) return;
  const std::string uri = std::string(kOrigin) + "/index.html" + relative;
  webkit_web_view_load_uri(view_, uri.c_str());
}

std::string Window::uri() const { return view_ ? Str(webkit_web_view_get_uri(view_)) : std::string(); }

// The single way out for a window, used by the page, the window manager and ~Application. closing_
// is set before onClosing_ runs, so a handler that calls Close again returns at once.
void Window::Close() {
  if (closing_) return;
  closing_ = true;
  if (onClosing_) onClosing_();
  app_.Forget(this);  // deletes this
}

// Handles a close request from the window manager. After Close the object behind self is gone and
// must not be touched.
int Window::HandleDelete(GtkWidget*, void*, void* self) {
  static_cast<Window*>(self)->Close();
  return TRUE;  // the window goes with its object
}

// Runs when the widget is destroyed by something other than ~Window. With both pointers null,
// Show, Eval and the like do nothing.
void Window::HandleDestroy(GtkWidget*, void* self) {
  auto* w = static_cast<Window*>(self);
  w->window_ = nullptr;
  w->view_ = nullptr;
}

// Starts the script and returns at once; its result and its errors are dropped.
void Window::Eval(const std::string& script) {
  if (view_ == nullptr) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// Passes the script's result to done as JSON text, so 1 + 1 gives "2". Without a view, or when the
// script fails, done gets an empty text.
void Window::EvalForTest(const std::string& script, std::function<void(std::string)> done) {
  if (view_ == nullptr) {
    done("");
    return;
  }
  // The C callback carries a single pointer, so the function moves to the heap; the callback takes
  // ownership and frees it.
  auto* cb = new std::function<void(std::string)>(std::move(done));
  webkit_web_view_evaluate_javascript(
      view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::function<void(std::string)>> fn(static_cast<std::function<void(std::string)>*>(data));
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
        std::string out;
        if (v != nullptr) {
          char* json = jsc_value_to_json(v, 0);
          out = Str(json);
          g_free(json);
          g_object_unref(v);
        }
        if (err) g_error_free(err);
        (*fn)(out);
      },
      cb);
}

// The values must already be JSON, since they are pasted into the script unchanged; an empty one
// becomes null. Emit("a", {"1", ""}) runs __kestovaEmit("a", [1, null]). The leading test makes it
// a no-op in a page without the runtime.
void Window::Emit(const std::string& name, const std::vector<std::string>& valuesJSON) {
  std::string script = "window.__kestovaEmit && window.__kestovaEmit(";
  json::AppendString(script, name);
  script += ", [";
  for (std::size_t i = 0; i < valuesJSON.size(); ++i) {
    if (i) script += ", ";
    script += valuesJSON[i].empty() ? "null" : valuesJSON[i];
  }
  script += "])";
  Eval(script);
}

// ---- Application

Application::Application(Loop& loop, ApplicationOptions opts)
    : loop_(loop), opts_(std::move(opts)), tasks_(std::make_unique<lib::TaskGroup>()) {
  // Keys keep their leading slash, as ServeScheme looks them up; of two assets with one path, the
  // later wins.
  for (const Asset& a : opts_.assets) assets_[std::string(a.path)] = a.content;
  WebKitWebsiteDataManager* data = nullptr;
  if (!opts_.dataDir.empty()) {
    const std::string cache = opts_.dataDir + "/cache";
    data = webkit_website_data_manager_new("base-data-directory", opts_.dataDir.c_str(), "base-cache-directory",
                                           cache.c_str(), nullptr);
  } else {
    // Without a data directory, cookies and storage live in memory and end with the context.
    data = webkit_website_data_manager_new_ephemeral();
  }
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(
      context_, "app",
      [](WebKitURISchemeRequest* req, gpointer self) { static_cast<Application*>(self)->ServeScheme(req); }, this,
      nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(context_);
  // Lets the pages count as a secure context, which some web interfaces require; the next line
  // allows cross-origin requests to the scheme.
  webkit_security_manager_register_uri_scheme_as_secure(sec, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, "app");
}

// Each Close takes the last window out of windows_ through Forget, which is what ends the loop.
Application::~Application() {
  while (!windows_.empty()) windows_.back()->Close();
  // Tasks may still be running methods or handlers; they are awaited before the context is
  // released.
  tasks_->Wait();
  g_object_unref(context_);
}

std::vector<Window*> Application::windows() const {
  std::vector<Window*> out;
  for (const auto& w : windows_) out.push_back(w.get());
  return out;
}

void Application::Forget(Window* w) {
  for (auto it = windows_.begin(); it != windows_.end(); ++it) {
    if (it->get() == w) {
      // Taken out of the list first and destroyed on return, so windows_ is already consistent
      // when ~Window runs.
      std::unique_ptr<Window> gone = std::move(*it);
      windows_.erase(it);
      return;
    }
  }
}

// The size of the primary monitor, or of the first one where none is marked primary, as can happen
// under Wayland. {0, 0} means unknown, and CreateWindow then leaves centring to the window
// manager.
std::pair<int, int> Application::ScreenSize() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return {0, 0};
  GdkMonitor* m = gdk_display_get_primary_monitor(display);
  if (m == nullptr && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  if (m == nullptr) return {0, 0};
  GdkRectangle r;
  gdk_monitor_get_geometry(m, &r);
  return {r.width, r.height};
}

// Builds the view, then the window around it, and loads the page. Returns null when a widget
// cannot be made; otherwise the pointer stays owned by windows_ and is valid until the window
// closes.
Window* Application::CreateWindow(WindowOptions opts) {
  auto owned = std::unique_ptr<Window>(new Window(*this, std::move(opts)));
  Window* w = owned.get();
  // opts has been moved from, so the options are read from the window's own copy.
  const WindowOptions& o = w->opts_;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* runtime = webkit_user_script_new(kPageRuntime, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, runtime);
  webkit_user_script_unref(runtime);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);
  g_signal_connect(content, "script-message-with-reply-received::kestova",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* msg, WebKitScriptMessageReply* reply,
                                  gpointer self) -> gboolean {
                     auto* win = static_cast<Window*>(self);
                     char* text = jsc_value_to_string(msg);
                     const std::string message = Str(text);
                     g_free(text);
                     win->app_.HandleCall(win, message, reply, jsc_value_get_context(msg));
                     // Tells WebKit that the reply is taken care of, though HandleCall may give it
                     // later.
                     return TRUE;
                   }),
                   w);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_javascript(settings, TRUE);

  // The context and the content manager can be set only at construction, hence g_object_new with
  // properties.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                            content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  if (view == nullptr) return nullptr;
  w->view_ = WEBKIT_WEB_VIEW(view);

  // WebKit wants channels from 0 to 1, so 255 becomes 1.0.
  const GdkRGBA bg{o.background.r / 255.0, o.background.g / 255.0, o.background.b / 255.0, 1.0};
  webkit_web_view_set_background_color(w->view_, &bg);
  g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChanged), w);
  g_signal_connect(view, "context-menu", G_CALLBACK(OnContextMenu), w);
  g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), w);
  g_signal_connect(view, "close", G_CALLBACK(OnWebViewClose), w);

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (win == nullptr) return nullptr;
  w->window_ = win;
  gtk_window_set_title(GTK_WINDOW(win), o.title.c_str());
  gtk_widget_set_name(win, o.name.c_str());
  gtk_window_set_role(GTK_WINDOW(win), o.name.c_str());
  gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
  gtk_window_set_resizable(GTK_WINDOW(win), FALSE);
  // A window that cannot be resized takes its size from this request, not from the default size.
  gtk_widget_set_size_request(win, o.width, o.height);
  gtk_window_set_default_size(GTK_WINDOW(win), o.width, o.height);
  gtk_window_set_keep_above(GTK_WINDOW(win), o.alwaysOnTop ? TRUE : FALSE);
  // The window shows its own colour until the page paints. A provider on this
  // window's style context alone colours it and none of its children.
  const std::string css = "* { background-color: rgb(" + std::to_string(o.background.r) + "," +
                          std::to_string(o.background.g) + "," + std::to_string(o.background.b) + "); }";
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(win), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
  int x = o.x, y = o.y;
  // One negative coordinate discards both, and the window is centred: 800 x 600 on a 1920 x 1080
  // screen goes to 560, 240. A window larger than the screen starts at 0.
  if (x < 0 || y < 0) {
    const auto [sw, sh] = ScreenSize();
    if (sw > 0 && sh > 0) {
      x = std::max(0, (sw - o.width) / 2);
      y = std::max(0, (sh - o.height) / 2);
    }
  }
  if (x >= 0 && y >= 0) {
    gtk_window_move(GTK_WINDOW(win), x, y);
  } else {
    gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
  }
  gtk_container_add(GTK_CONTAINER(win), view);
  g_signal_connect(win, "delete-event", G_CALLBACK(&Window::HandleDelete), w);
  g_signal_connect(win, "destroy", G_CALLBACK(&Window::HandleDestroy), w);

  // Listed before the page loads, so that a Close from the page finds it in Forget.
  windows_.push_back(std::move(owned));
  w->Navigate(o.url);
  if (!o.hidden) w->Show();
  return w;
}

// Answers a message of the page runtime, either {ready: true} or {call: id, args}. Malformed
// messages and unknown ids are refused at once; a known method is answered later, from a posted
// job.
void Application::HandleCall(Window* win, const std::string& message, void* replyPtr, void* jsContext) {
  auto* reply = static_cast<WebKitScriptMessageReply*>(replyPtr);
  auto* ctx = static_cast<JSCContext*>(jsContext);
  auto parsed = json::Parse(message);
  if (!parsed.ok() || !parsed->is_object()) {
    webkit_script_message_reply_return_error_message(reply, "malformed call");
    return;
  }
  // The key alone counts, whatever its value. The reply is sent before PageReady, since the window
  // may be gone afterwards.
  if (parsed->Find("ready") != nullptr) {
    JSCValue* none = jsc_value_new_undefined(ctx);
    webkit_script_message_reply_return_value(reply, none);
    g_object_unref(none);
    win->PageReady();  // may close the window
    return;
  }
  const json::Value* call = parsed->Find("call");
  if (call == nullptr || !call->is_number()) {
    webkit_script_message_reply_return_error_message(reply, "malformed call");
    return;
  }
  // An id is a whole number of 32 bits; any other is no method.
  const double id = call->as_double();
  // The range is tested before the conversion, which is undefined for values that do not fit. 1.5
  // converts to 1, differs and is refused, as is -1.
  const bool valid = id >= 0 && id <= 4294967295.0 && id == static_cast<double>(static_cast<std::uint64_t>(id));
  const auto it = valid ? opts_.methods.find(static_cast<std::uint32_t>(id)) : opts_.methods.end();
  if (it == opts_.methods.end()) {
    webkit_script_message_reply_return_error_message(reply, "unknown method");
    return;
  }
  std::string args = "[]";
  if (const json::Value* a = parsed->Find("args"); a != nullptr) {
    if (auto s = json::Serialize(*a); s.ok()) args = *s;
  }
  // WebKit's own references may end when the signal handler returns, before the answer exists, so
  // the job holds its own.
  webkit_script_message_reply_ref(reply);
  g_object_ref(ctx);
  // The answer goes back on the loop's thread; a loop that has ended drops
  // it, and the references go with the job.
  struct Pending {
    WebKitScriptMessageReply* reply;
    JSCContext* ctx;
    ~Pending() {
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    }
  };
  // Shared because closures in std::function must be copyable; the references are released with
  // the last copy.
  auto pending = std::shared_ptr<Pending>(new Pending{reply, ctx});
  Method method = it->second;
  Loop* loop = &loop_;
  // The method runs inside the task with the arguments as JSON text, and the WebKit calls are left
  // to the posted job. The task captures copies, not this.
  tasks_->Go([method, args, pending, loop]() mutable {
    lib::Result<std::string> result = method(args);
    loop->Post([result = std::move(result), pending]() {
      if (result.ok()) {
        // Sent as a string that the runtime parses as JSON; an empty result reaches the caller as
        // undefined.
        JSCValue* v = jsc_value_new_string(pending->ctx, result->c_str());
        webkit_script_message_reply_return_value(pending->reply, v);
        g_object_unref(v);
      } else {
        webkit_script_message_reply_return_error_message(pending->reply, result.error().message().c_str());
      }
    });
  });
}

// Answers a request of the app scheme. Paths under /whttp go to the opts_.whttp handler as a task,
// the others are looked up among the assets.
void Application::ServeScheme(void* requestPtr) {
  auto* req = static_cast<WebKitURISchemeRequest*>(requestPtr);
  std::string path = Str(webkit_uri_scheme_request_get_path(req));
  if (path.empty() || path == "/") path = "/index.html";
  // Recorded before the lookup, so paths answered with 404 are listed too.
  served_.push_back(path);
  // The prefix must be a whole path segment: "/whttp" and "/whttp/a" match, "/whttpa" is looked up
  // as an asset.
  if (path.compare(0, kWhttpPrefix.size(), kWhttpPrefix) == 0 &&
      (path.size() == kWhttpPrefix.size() || path[kWhttpPrefix.size()] == '/')) {
    HttpRequest hr;
    hr.method = Str(webkit_uri_scheme_request_get_http_method(req));
    if (hr.method.empty()) hr.method = "GET";
    // The handler sees paths without the prefix: "/whttp/a" becomes "/a", and "/whttp" alone
    // becomes "/".
    hr.path = path.substr(kWhttpPrefix.size());
    if (hr.path.empty()) hr.path = "/";
    // The encoded flag leaves percent escapes in the query as they were sent.
    if (GUri* u = g_uri_parse(webkit_uri_scheme_request_get_uri(req), G_URI_FLAGS_ENCODED, nullptr)) {
      hr.query = Str(g_uri_get_query(u));
      g_uri_unref(u);
    }
    if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req)) {
      SoupMessageHeadersIter iter;
      soup_message_headers_iter_init(&iter, h);
      const char* name;
      const char* value;
      while (soup_message_headers_iter_next(&iter, &name, &value)) hr.headers.emplace_back(name, value);
    }
    if (GInputStream* body = webkit_uri_scheme_request_get_http_body(req)) {
      char buf[16384];
      for (;;) {
        // Reads on the calling thread until the end; an error also ends the loop, and the body
        // keeps what was read so far.
        const gssize n = g_input_stream_read(body, buf, sizeof buf, nullptr, nullptr);
        if (n <= 0) break;
        hr.body.append(buf, static_cast<std::size_t>(n));
      }
      g_object_unref(body);
    }
    if (!opts_.whttp) {
      Respond(req, 404, "text/plain", {}, "not found");
      return;
    }
    // The answer comes after this function returns, so the request is kept alive by Held until the
    // job is gone.
    g_object_ref(req);
    HttpHandler handler = opts_.whttp;
    Loop* loop = &loop_;
    struct Held {
      WebKitURISchemeRequest* req;
      ~Held() { g_object_unref(req); }
    };
    auto held = std::shared_ptr<Held>(new Held{req});
    tasks_->Go([handler, hr = std::move(hr), held, loop] {
      HttpResponse resp = handler(hr);
      loop->Post([resp = std::move(resp), held] {
        std::string mime = "application/octet-stream";
        for (const auto& [k, v] : resp.headers) {
          // Header names are compared without regard to case; if the handler set the type twice,
          // the last one is used.
          if (g_ascii_strcasecmp(k.c_str(), "Content-Type") == 0) mime = v;
        }
        Respond(held->req, resp.status, mime, resp.headers, resp.body);
      });
    });
    return;
  }
  const auto it = assets_.find(path);
  if (it == assets_.end()) {
    Respond(req, 404, "text/plain", {}, "not found");
    return;
  }
  Respond(req, 200, std::string(MimeType(path)), {}, std::string(it->second));
}

// Completes the request with the given status, type, headers and body. A request can be finished
// once, so each path in ServeScheme calls this a single time.
void Application::Respond(void* requestPtr, int status, const std::string& mime,
                          const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  auto* req = static_cast<WebKitURISchemeRequest*>(requestPtr);
  // Copies the body, since WebKit reads the stream after the caller's string may be gone.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* in = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(in, static_cast<gint64>(body.size()));
  // The response holds its own reference to the stream, as the stream does to the bytes.
  g_object_unref(in);
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(resp, mime.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : headers) soup_message_headers_append(h, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, h);  // takes h
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
}

}  // namespace kestova::webview
