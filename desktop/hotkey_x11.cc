// The global hotkey on X11: a passive key grab on the root window of GDK's
// display, taken with and without the Caps Lock and Num Lock modifiers so
// that those do not hide the combination, and a GDK filter that turns the
// grabbed key press into GlobalHotkey::hotkeyPressed on the UI thread.
#include "desktop/hotkey.h"
#include "lib/format.h"

// Xlib's macros come after our headers, and the ones that clash go.
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status

namespace kestova::desktop {

namespace {

constexpr unsigned kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
constexpr unsigned kModifierMask = Mod1Mask | ControlMask | ShiftMask | Mod4Mask;

unsigned X11Modifiers(std::uint32_t mods) {
  unsigned m = 0;
  if (mods & kModAlt) m |= Mod1Mask;
  if (mods & kModCtrl) m |= ControlMask;
  if (mods & kModShift) m |= ShiftMask;
  if (mods & kModWin) m |= Mod4Mask;
  return m;
}

KeySym X11KeySym(std::uint32_t vk) {
  if (vk >= 'A' && vk <= 'Z') return XK_A + (vk - 'A');
  if (vk >= '0' && vk <= '9') return XK_0 + (vk - '0');
  if (vk >= kVKF1 && vk < kVKF1 + 24) return XK_F1 + (vk - kVKF1);
  switch (vk) {
    case kVKEscape:
      return XK_Escape;
    case kVKTab:
      return XK_Tab;
    case kVKEnter:
      return XK_Return;
    case kVKSpace:
      return XK_space;
    default:
      return NoSymbol;
  }
}

class X11Backend final : public HotkeyBackend {
 public:
  X11Backend(GlobalHotkey& owner, GdkDisplay* display)
      : owner_(owner), display_(display), xdisplay_(gdk_x11_display_get_xdisplay(display)) {
    root_ = gdk_get_default_root_window();
    gdk_window_add_filter(root_, &X11Backend::Filter, this);
  }
  ~X11Backend() override {
    Release();
    gdk_window_remove_filter(root_, &X11Backend::Filter, this);
  }

  lib::Status Register(const hotkeySpec& spec) override {
    Release();
    const KeySym sym = X11KeySym(spec.key);
    const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(xdisplay_, sym);
    if (code == 0) return lib::Errorf("no key code for %s on this display", spec.text);
    const unsigned mods = X11Modifiers(spec.mods);
    const Window root = DefaultRootWindow(xdisplay_);
    gdk_x11_display_error_trap_push(display_);
    for (unsigned lock : kLockVariants) XGrabKey(xdisplay_, code, mods | lock, root, False, GrabModeAsync, GrabModeAsync);
    XSync(xdisplay_, False);
    const int err = gdk_x11_display_error_trap_pop(display_);
    if (err != 0) {
      char text[256] = {0};
      XGetErrorText(xdisplay_, err, text, sizeof text);
      // Whatever part of the grab was taken is given back.
      gdk_x11_display_error_trap_push(display_);
      for (unsigned lock : kLockVariants) XUngrabKey(xdisplay_, code, mods | lock, root);
      XSync(xdisplay_, False);
      gdk_x11_display_error_trap_pop_ignored(display_);
      return lib::Error(text);
    }
    code_ = code;
    mods_ = mods;
    return {};
  }

  lib::Status Unregister(const hotkeySpec&) override {
    if (code_ == 0) return {};
    const int err = Release();
    if (err != 0) {
      char text[256] = {0};
      XGetErrorText(xdisplay_, err, text, sizeof text);
      return lib::Error(text);
    }
    return {};
  }

 private:
  int Release() {
    if (code_ == 0) return 0;
    const Window root = DefaultRootWindow(xdisplay_);
    gdk_x11_display_error_trap_push(display_);
    for (unsigned lock : kLockVariants) XUngrabKey(xdisplay_, code_, mods_ | lock, root);
    XSync(xdisplay_, False);
    code_ = 0;
    mods_ = 0;
    return gdk_x11_display_error_trap_pop(display_);
  }

  static GdkFilterReturn Filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* self = static_cast<X11Backend*>(data);
    const XEvent* ev = static_cast<const XEvent*>(xevent);
    if (ev->type != KeyPress || self->code_ == 0) return GDK_FILTER_CONTINUE;
    if (ev->xkey.keycode != self->code_ || (ev->xkey.state & kModifierMask) != self->mods_) return GDK_FILTER_CONTINUE;
    self->owner_.hotkeyPressed();
    return GDK_FILTER_REMOVE;
  }

  GlobalHotkey& owner_;
  GdkDisplay* display_;
  Display* xdisplay_;
  GdkWindow* root_ = nullptr;
  // The grab now held; on the UI thread only.
  KeyCode code_ = 0;
  unsigned mods_ = 0;
};

}  // namespace

lib::Result<std::unique_ptr<HotkeyBackend>> NewX11HotkeyBackend(GlobalHotkey& owner) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return lib::Error("global hotkey needs an X11 display");
  return std::unique_ptr<HotkeyBackend>(std::make_unique<X11Backend>(owner, display));
}

}  // namespace kestova::desktop
