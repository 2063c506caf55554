// The `MainService` service: configuration, windows, theme, page ready.
#include "desktop/config.h"
#include "desktop/grpc.h"
#include "desktop/services.h"
#include "desktop/shell.h"
#include "lib/format.h"
#include "lib/record.h"
#include "logging/logger.h"

namespace kestova::desktop {

// A failed load is only logged: the page still gets the configuration held in `app_`, and the text
// "null" if that can't be turned into JSON.
std::string MainService::GetConfig() {
  if (lib::Status st = Load(app_); !st.ok()) app_.log->Error(lib::Sprintf("getConfig: %s\n", st.message()));
  auto text = lib::ToJSON(app_.config.Get());
  return text.ok() ? *text : std::string("null");
}

void MainService::CloseWindowTransactionOnEsc() {
  Shell* shell = app_.shell;
  if (shell == nullptr || !shell->windowTransactionExists()) return;
  // The group's setting governs the Esc key alone; CloseWindowTransaction closes the window
  // whatever it says.
  if (!app_.groupConfig.Get().CloseTransactionOnEsc) return;
  shell->windowTransactionClose();
}

void MainService::CloseWindowTransaction() {
  Shell* shell = app_.shell;
  if (shell != nullptr && shell->windowTransactionExists()) shell->windowTransactionClose();
}

void MainService::CloseWindowPrintQRCZ() {
  // Unlike the transaction window, the print window isn't checked for existence here; the call
  // goes straight to the shell.
  if (Shell* shell = app_.shell) shell->windowPrintClose();
}

std::string MainService::GetSystemTheme() { return IsDarkMode() ? "dark" : "light"; }

std::string MainService::GetSystemColors() {
  // The namespace is needed: a bare GetSystemColors would name this method and call itself.
  auto text = lib::ToJSON(desktop::GetSystemColors());
  return text.ok() ? *text : std::string("null");
}

void MainService::FrontendReady() {
  // Without a link the signal is dropped, not kept for a later one.
  if (app_.link) app_.link->markFrontendReady();
}

}  // namespace kestova::desktop
