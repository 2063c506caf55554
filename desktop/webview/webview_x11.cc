// The X11 part of the layer, apart because Xlib's macros clash with our names.
#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace kestova::webview {

unsigned X11ServerTime(GdkWindow* w) {
#ifdef GDK_WINDOWING_X11
  if (w != nullptr && GDK_IS_X11_WINDOW(w)) return gdk_x11_get_server_time(w);
#endif
  return 0;
}

}  // namespace kestova::webview
