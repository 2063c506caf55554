#include "config-tool/window.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <gio/gio.h>
#include <imgui.h>
#include <imgui_stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <deque>
#include <string>
#include <vector>

#include "lib/fs.h"
#include "logging/fallback.h"

// The OpenGL calls of the frame itself (GL 1.1, which libGL exports).
extern "C" {
void glViewport(int x, int y, int width, int height);
void glClearColor(float r, float g, float b, float a);
void glClear(unsigned mask);
}

namespace kestova::configtool {

namespace {

constexpr unsigned kColorBufferBit = 0x00004000;
constexpr float kWidthDp = 600, kHeightDp = 450;
constexpr const char* kFontRegular = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr const char* kFontBold = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
// Latin with its Central European letters (ě, č, ř, š, ž, ů), and the dash
// of the status line's messages.
constexpr ImWchar kGlyphRanges[] = {0x0020, 0x017F, 0x2013, 0x2013, 0};

std::string g_glfwError;

ImU32 ToU32(Color c) { return IM_COL32(c.r, c.g, c.b, c.a); }
ImVec4 ToVec4(Color c) { return ImVec4(c.r / 255.f, c.g / 255.f, c.b / 255.f, c.a / 255.f); }
Color WithAlpha(Color c, std::uint8_t a) { return Color{c.r, c.g, c.b, a}; }
// A colour moved a step towards another, for a pressed or hovered button.
Color Toward(Color c, Color to, float f) {
  auto mix = [f](std::uint8_t a, std::uint8_t b) { return static_cast<std::uint8_t>(a + (b - a) * f); };
  return Color{mix(c.r, to.r), mix(c.g, to.g), mix(c.b, to.b), c.a};
}

struct Fonts {
  ImFont* heading = nullptr;  // 20 sp, bold
  ImFont* label = nullptr;    // 16 sp
  ImFont* body = nullptr;     // 14 sp: status, check box, buttons, dialog label, address editor
  ImFont* token = nullptr;    // 13 sp: the token editor
  ImFont* path = nullptr;     // 12 sp
};

lib::Status LoadFonts(float scale, Fonts& f) {
  for (const char* file : {kFontRegular, kFontBold}) {
    if (::access(file, R_OK) != 0) return lib::Errorf("failed to load font: %w", lib::SysError("open", file, errno));
  }
  ImGuiIO& io = ImGui::GetIO();
  ImFontConfig cfg;
  cfg.OversampleH = 1;
  cfg.PixelSnapH = true;
  auto add = [&](const char* file, float px) { return io.Fonts->AddFontFromFileTTF(file, px * scale, &cfg, kGlyphRanges); };
  f.body = add(kFontRegular, 14);  // the first font is the default one
  f.label = add(kFontRegular, 16);
  f.token = add(kFontRegular, 13);
  f.path = add(kFontRegular, 12);
  add(kFontRegular, 20);
  f.heading = add(kFontBold, 20);
  if (!f.body || !f.label || !f.token || !f.path || !f.heading) return lib::Error("failed to load font: unreadable font file");
  return {};
}

// The window's drawing and its clicks; the operations run on the frame
// after the one whose button reported the click.
class Window {
 public:
  Window(UI& ui, Palette palette, Fonts fonts, float scale) : ui_(ui), pal_(palette), fonts_(fonts), s_(scale) {}

  // Runs the clicks reported by the last frame; whether one ran.
  bool HandleClicks() {
    const Clicks c = clicks_;
    clicks_ = {};
    if (c.save) ui_.handleSave();
    if (c.token) {
      ui_.showTokenDialog = true;
      ui_.tokenEditor.clear();
    }
    if (c.useToken) ui_.handleToken();
    if (c.cancel) ui_.showTokenDialog = false;
    if (c.confirmSave) ui_.confirmToken();
    if (c.confirmCancel) ui_.cancelToken();
    return c.any();
  }

  // Lays out and draws the current view; whether a button reported a click.
  bool Draw(float width, float height) {
    width_ = width;
    height_ = height;
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(width, height));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, ToVec4(pal_.Bg));
    ImGui::Begin("form", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollWithMouse);
    if (ui_.showTokenConfirm) {
      DrawConfirm();
    } else if (ui_.showTokenDialog) {
      DrawTokenDialog();
    } else {
      DrawMainUI();
    }
    ImGui::End();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(2);
    return clicks_.any();
  }

 private:
  struct Clicks {
    bool save = false, token = false, useToken = false, cancel = false, confirmSave = false, confirmCancel = false;
    bool any() const { return save || token || useToken || cancel || confirmSave || confirmCancel; }
  };

  float dp(float v) const { return v * s_; }

  // A wrapped label at (x, y) of at most `wrap` pixels; its height.
  float Label(ImFont* font, Color color, const std::string& text, float x, float y, float wrap) {
    ImGui::PushFont(font);
    ImGui::SetCursorPos(ImVec2(x, y));
    ImGui::PushStyleColor(ImGuiCol_Text, ToVec4(color));
    ImGui::PushTextWrapPos(x + wrap);
    ImGui::TextUnformatted(text.c_str());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    const float h = ImGui::CalcTextSize(text.c_str(), nullptr, false, wrap).y;
    ImGui::PopFont();
    return h;
  }

  float TextHeight(ImFont* font, const std::string& text, float wrap) {
    ImGui::PushFont(font);
    const float h = ImGui::CalcTextSize(text.c_str(), nullptr, false, wrap).y;
    ImGui::PopFont();
    return h;
  }

  ImVec2 ButtonSize(const char* text) {
    ImGui::PushFont(fonts_.body);
    const ImVec2 t = ImGui::CalcTextSize(text);
    ImGui::PopFont();
    return ImVec2(t.x + dp(24), t.y + dp(20));
  }

  // The standard filled button at (x, y) in one colour pair.
  bool Button(const char* text, const ButtonStyle& style, float x, float y) {
    ImGui::PushFont(fonts_.body);
    ImGui::SetCursorPos(ImVec2(x, y));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(dp(12), dp(10)));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, dp(4));
    ImGui::PushStyleColor(ImGuiCol_Button, ToVec4(style.Background));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ToVec4(Toward(style.Background, style.Foreground, 0.12f)));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, ToVec4(Toward(style.Background, style.Foreground, 0.24f)));
    ImGui::PushStyleColor(ImGuiCol_Text, ToVec4(style.Foreground));
    const bool clicked = ImGui::Button(text);
    ImGui::PopStyleColor(4);
    ImGui::PopStyleVar(2);
    ImGui::PopFont();
    return clicked;
  }

  void Fill(Color c) {
    ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(0, 0), ImVec2(width_, height_), ToU32(c));
  }

  // Text colours of the editors: the foreground, hints at alpha 187,
  // the selection in the contrast colour at alpha 96, no frame of their own.
  void PushEditorColors() {
    ImGui::PushStyleColor(ImGuiCol_Text, ToVec4(pal_.Fg));
    ImGui::PushStyleColor(ImGuiCol_TextDisabled, ToVec4(WithAlpha(pal_.Fg, 187)));
    ImGui::PushStyleColor(ImGuiCol_TextSelectedBg, ToVec4(WithAlpha(pal_.ContrastBg, 96)));
    ImGui::PushStyleColor(ImGuiCol_FrameBg, ImVec4(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, ImVec4(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_FrameBgActive, ImVec4(0, 0, 0, 0));
  }
  static void PopEditorColors() { ImGui::PopStyleColor(6); }

  void DrawMainUI() {
    Fill(pal_.Bg);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const float left = dp(20), inner = width_ - dp(40);
    float y = dp(20);
    y += Label(fonts_.heading, pal_.Fg, "Nastavení připojení", left, y, inner);
    y += dp(30);
    y += Label(fonts_.label, pal_.Fg, "Adresa serveru:", left, y, inner);
    y += dp(5);
    // The address field: a rounded box and the editor inset by 8 dp.
    dl->AddRectFilled(ImVec2(left, y), ImVec2(left + inner, y + dp(40)), ToU32(ui_.styles.InputBackground), 4.0f);
    ImGui::PushFont(fonts_.body);
    PushEditorColors();
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, (dp(24) - ImGui::GetFontSize()) / 2));
    ImGui::SetCursorPos(ImVec2(left + dp(8), y + dp(8)));
    ImGui::SetNextItemWidth(inner - dp(16));
    ImGui::InputTextWithHint("##serverUrl", "např. https://localhost:9290", &ui_.serverURLEditor);
    ImGui::PopStyleVar();
    PopEditorColors();
    ImGui::PopFont();
    y += dp(40) + dp(2);
    y += dp(20);
    // The certificate check box: a 26 dp box with the mark in the contrast colour.
    ImGui::PushFont(fonts_.body);
    ImGui::SetCursorPos(ImVec2(left, y));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(dp(6), (dp(26) - ImGui::GetFontSize()) / 2));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, dp(4));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, std::max(1.0f, dp(1)));
    ImGui::PushStyleColor(ImGuiCol_Text, ToVec4(pal_.Fg));
    ImGui::PushStyleColor(ImGuiCol_Border, ToVec4(WithAlpha(pal_.Fg, 187)));
    ImGui::PushStyleColor(ImGuiCol_FrameBg, ToVec4(ui_.styles.InputBackground));
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, ToVec4(ui_.styles.InputBackground));
    ImGui::PushStyleColor(ImGuiCol_FrameBgActive, ToVec4(ui_.styles.InputBackground));
    ImGui::PushStyleColor(ImGuiCol_CheckMark, ToVec4(pal_.ContrastBg));
    ImGui::Checkbox("Ověřovat platnost TLS certifikátu", &ui_.validateCert);
    ImGui::PopStyleColor(6);
    ImGui::PopStyleVar(3);
    ImGui::PopFont();

    // From the bottom up: the button row, the path line, the status line.
    const ImVec2 tokenSize = ButtonSize("Nastavit pomocí tokenu");
    const ImVec2 saveSize = ButtonSize("Uložit nastavení");
    const float rowHeight = std::max(tokenSize.y, saveSize.y);
    const float rowTop = height_ - dp(20) - rowHeight;
    const std::string path = "Cesta ke konfiguraci: " + ui_.tool.configPath();
    const float pathTop = rowTop - dp(10) - TextHeight(fonts_.path, path, inner);
    Label(fonts_.path, ui_.styles.MutedText, path, left, pathTop, inner);
    if (!ui_.statusMessage.empty()) {
      const float statusTop = pathTop - dp(10) - TextHeight(fonts_.body, ui_.statusMessage, inner);
      Label(fonts_.body, ui_.statusColor, ui_.statusMessage, left, statusTop, inner);
    }
    if (Button("Nastavit pomocí tokenu", ui_.styles.SecondaryButton, left, rowTop + rowHeight - tokenSize.y)) {
      clicks_.token = true;
    }
    if (Button("Uložit nastavení", ui_.styles.PrimaryButton, left + inner - saveSize.x, rowTop + rowHeight - saveSize.y)) {
      clicks_.save = true;
    }
  }

  // The dialog's box centred in the window; its top-left corner and size.
  ImVec4 DialogBox() {
    Fill(ui_.styles.DialogOverlay);
    const float w = std::min(dp(500), width_), h = std::min(dp(300), height_);
    const float x = (width_ - w) / 2, y = (height_ - h) / 2;
    ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(x, y), ImVec2(x + w, y + h), ToU32(pal_.Bg), 8.0f);
    return ImVec4(x, y, w, h);
  }

  // The dialog's two buttons at the right of its bottom edge; which was clicked.
  std::pair<bool, bool> DialogButtons(const ImVec4& box, const char* secondary, const char* primary) {
    const ImVec2 a = ButtonSize(secondary), b = ButtonSize(primary);
    const float bottom = box.y + box.w - dp(20);
    const float right = box.x + box.z - dp(20);
    const bool second = Button(secondary, ui_.styles.SecondaryButton, right - b.x - dp(10) - a.x, bottom - a.y);
    const bool first = Button(primary, ui_.styles.PrimaryButton, right - b.x, bottom - b.y);
    return {second, first};
  }

  void DrawTokenDialog() {
    const ImVec4 box = DialogBox();
    const float left = box.x + dp(20), inner = box.z - dp(40);
    float y = box.y + dp(20);
    y += Label(fonts_.heading, pal_.Fg, "Nastavení pomocí tokenu", left, y, inner);
    y += dp(20);
    y += Label(fonts_.body, pal_.Fg, "Zadejte konfigurační token:", left, y, inner);
    y += dp(10);
    ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(left, y), ImVec2(left + inner, y + dp(100)),
                                              ToU32(ui_.styles.InputBackground), 4.0f);
    ImGui::PushFont(fonts_.token);
    PushEditorColors();
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
    const ImVec2 at(left + dp(8), y + dp(4));
    if (ui_.tokenEditor.empty()) {
      ImGui::GetWindowDrawList()->AddText(ImVec2(at.x, at.y), ToU32(WithAlpha(pal_.Fg, 187)), "Vložte token...");
    }
    ImGui::SetCursorPos(at);
    ImGui::InputTextMultiline("##token", &ui_.tokenEditor, ImVec2(inner - dp(16), dp(92)));
    ImGui::PopStyleVar();
    PopEditorColors();
    ImGui::PopFont();
    const auto [cancel, use] = DialogButtons(box, "Zrušit", "Použít token");
    if (cancel) clicks_.cancel = true;
    if (use) clicks_.useToken = true;
  }

  void DrawConfirm() {
    const ImVec4 box = DialogBox();
    const float left = box.x + dp(20), inner = box.z - dp(40);
    float y = box.y + dp(20);
    y += Label(fonts_.heading, pal_.Fg, "Nastavení pomocí tokenu", left, y, inner);
    y += dp(20);
    y += Label(fonts_.body, pal_.Fg, ui_.confirmAddressLine(), left, y, inner);
    if (const std::string warning = ui_.confirmWarningLine(); !warning.empty()) {
      y += dp(10);
      Label(fonts_.body, ui_.styles.ErrorText, warning, left, y, inner);
    }
    const auto [cancel, save] = DialogButtons(box, "Zrušit", "Uložit");
    if (cancel) clicks_.confirmCancel = true;
    if (save) clicks_.confirmSave = true;
  }

  UI& ui_;
  Palette pal_;
  Fonts fonts_;
  float s_;
  float width_ = 0, height_ = 0;
  Clicks clicks_;
};

// Input that ImGui would miss without another frame. ImGui sees a mouse
// button's release only on the frame after its press, and a key pressed and
// released in one batch of events would never be seen down at all (a paste
// with Ctrl+V, a Backspace, or one key twice). Such a change waits until a
// frame has seen the key's or button's last change, and every input event
// after it waits behind it, so that typing, pointer moves and clicks keep
// their order. The pointer and its buttons reach ImGui from these events
// (the GLFW back end would read their state at the frame, ahead of what
// still waits). Each event asks for one more frame.
struct InputEvent {
  enum Kind { kKey, kChar, kMouse, kMove } kind;
  GLFWwindow* window;
  int code, scancode, action, mods;
  unsigned int codepoint;
  double x, y;
};
bool g_moreInput = false;
GLFWkeyfun g_imguiKey = nullptr;
GLFWcharfun g_imguiChar = nullptr;
std::vector<std::pair<int, int>> g_changedSinceFrame;  // kind, key or button
std::deque<InputEvent> g_waitingInput;
constexpr int kButtons = 5;
struct Pointer {
  bool known = false;
  double x = 0, y = 0;
  bool down[kButtons] = {};
  bool pressed[kButtons] = {};  // pressed since the last frame
} g_pointer;

// Hands an event on unless its key or button already changed since the
// last frame (a key's repeat, a character and a move change nothing and pass).
bool DeliverInput(const InputEvent& e) {
  if ((e.kind == InputEvent::kKey || e.kind == InputEvent::kMouse) && e.action != GLFW_REPEAT) {
    const std::pair<int, int> id{e.kind, e.code};
    if (std::find(g_changedSinceFrame.begin(), g_changedSinceFrame.end(), id) != g_changedSinceFrame.end()) {
      return false;
    }
    g_changedSinceFrame.push_back(id);
  }
  switch (e.kind) {
    case InputEvent::kKey:
      if (g_imguiKey) g_imguiKey(e.window, e.code, e.scancode, e.action, e.mods);
      break;
    case InputEvent::kChar:
      if (g_imguiChar) g_imguiChar(e.window, e.codepoint);
      break;
    case InputEvent::kMouse:
      if (e.code >= 0 && e.code < kButtons) {
        g_pointer.down[e.code] = e.action == GLFW_PRESS;
        if (e.action == GLFW_PRESS) g_pointer.pressed[e.code] = true;
      }
      break;
    case InputEvent::kMove:
      g_pointer.known = true;
      g_pointer.x = e.x;
      g_pointer.y = e.y;
      break;
  }
  return true;
}

void QueueInput(const InputEvent& e) {
  g_moreInput = true;
  if (!g_waitingInput.empty() || !DeliverInput(e)) g_waitingInput.push_back(e);
}

void OnMouseButton(GLFWwindow* w, int button, int action, int mods) {
  QueueInput(InputEvent{InputEvent::kMouse, w, button, 0, action, mods, 0, 0, 0});
}
void OnCursorPos(GLFWwindow* w, double x, double y) {
  QueueInput(InputEvent{InputEvent::kMove, w, 0, 0, 0, 0, 0, x, y});
}
void OnKey(GLFWwindow* w, int key, int scancode, int action, int mods) {
  QueueInput(InputEvent{InputEvent::kKey, w, key, scancode, action, mods, 0, 0, 0});
}
void OnChar(GLFWwindow* w, unsigned int codepoint) {
  QueueInput(InputEvent{InputEvent::kChar, w, 0, 0, 0, 0, codepoint, 0, 0});
}

// Before ImGui's frame, after the back end's: the pointer as the delivered
// events left it (outside the window the back end's "no position" stays).
void ApplyPointer(ImGuiIO& io) {
  for (int i = 0; i < kButtons; ++i) {
    io.MouseDown[i] = g_pointer.down[i] || g_pointer.pressed[i];
    g_pointer.pressed[i] = false;
  }
  if (g_pointer.known && io.MousePos.x != -FLT_MAX) {
    io.MousePos = ImVec2(static_cast<float>(g_pointer.x), static_cast<float>(g_pointer.y));
  }
}

// After a frame: the waiting events reach ImGui for the next one.
void DeliverWaitingInput() {
  g_changedSinceFrame.clear();
  if (g_waitingInput.empty()) return;
  g_moreInput = true;
  while (!g_waitingInput.empty() && DeliverInput(g_waitingInput.front())) g_waitingInput.pop_front();
}

}  // namespace

bool prefersDark() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return false;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
  if (schema == nullptr) return false;
  bool dark = false;
  if (g_settings_schema_has_key(schema, "color-scheme")) {
    GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
    gchar* scheme = g_settings_get_string(settings, "color-scheme");
    dark = scheme != nullptr && std::string_view(scheme) == "prefer-dark";
    g_free(scheme);
    g_object_unref(settings);
  }
  g_settings_schema_unref(schema);
  return dark;
}

lib::Status runUI(Tool& tool) {
  glfwSetErrorCallback([](int, const char* text) { g_glfwError = text != nullptr ? text : ""; });
  if (glfwInit() != GLFW_TRUE) return lib::Errorf("failed to initialize window system: %s", g_glfwError);
  struct Terminate {
    ~Terminate() { glfwTerminate(); }
  } terminate;
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
  glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);  // the size is in dp
  GLFWwindow* window = glfwCreateWindow(static_cast<int>(kWidthDp), static_cast<int>(kHeightDp), kWindowTitle,
                                        nullptr, nullptr);
  if (window == nullptr) return lib::Errorf("failed to create window: %s", g_glfwError);
  float scale = 1, scaleY = 1;
  glfwGetWindowContentScale(window, &scale, &scaleY);
  if (scale <= 0) scale = 1;
  int w = 0, h = 0;
  glfwGetWindowSize(window, &w, &h);
  glfwSetWindowSizeLimits(window, w, h, w, h);
  glfwMakeContextCurrent(window);
  glfwSwapInterval(0);

  const bool dark = prefersDark();
  UI ui(tool, initStyles(dark), dark);
  const Palette palette = themePalette(dark);

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  struct Destroy {
    ~Destroy() { ImGui::DestroyContext(); }
  } destroy;
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.ConfigInputTextCursorBlink = false;
  ImGui::StyleColorsLight();
  Fonts fonts;
  if (auto st = LoadFonts(scale, fonts); !st.ok()) return st;
  if (!ImGui_ImplGlfw_InitForOpenGL(window, true)) return lib::Error("failed to set up window input");
  glfwSetMouseButtonCallback(window, OnMouseButton);  // ImGui's own only notes presses
  glfwSetCursorPosCallback(window, OnCursorPos);
  g_imguiKey = glfwSetKeyCallback(window, OnKey);
  g_imguiChar = glfwSetCharCallback(window, OnChar);
  if (!ImGui_ImplOpenGL3_Init("#version 330 core")) {
    ImGui_ImplGlfw_Shutdown();
    return lib::Error("failed to set up drawing");
  }

  Window view(ui, palette, fonts, scale);
  const Color bg = palette.Bg;
  while (!glfwWindowShouldClose(window)) {
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ApplyPointer(io);
    ImGui::NewFrame();
    view.HandleClicks();
    const bool clicked = view.Draw(io.DisplaySize.x, io.DisplaySize.y);
    ImGui::Render();
    int fbw = 0, fbh = 0;
    glfwGetFramebufferSize(window, &fbw, &fbh);
    glViewport(0, 0, fbw, fbh);
    glClearColor(bg.r / 255.f, bg.g / 255.f, bg.b / 255.f, 1);
    glClear(kColorBufferBit);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window);
    // A click is handled on the next frame, which no input would bring.
    if (clicked) glfwPostEmptyEvent();
    g_moreInput = false;
    DeliverWaitingInput();
    if (g_moreInput) glfwPostEmptyEvent();
    g_moreInput = false;
    glfwWaitEvents();
    if (g_moreInput) glfwPostEmptyEvent();
  }
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  glfwDestroyWindow(window);
  return {};
}

int Run(const std::string& dataDir) {
  Tool tool;
  if (auto st = initDataDir(tool, dataDir); !st.ok()) {
    logging::StderrLine("Failed to initialize data directory: " + st.error().message());
    return 1;
  }
  if (auto st = loadConfig(tool); !st.ok()) {
    logging::StderrLine("Warning: Failed to load configuration: " + st.error().message());
  }
  if (auto st = runUI(tool); !st.ok()) {
    logging::StderrLine(st.error().message());
    return 1;
  }
  return 0;
}

}  // namespace kestova::configtool
