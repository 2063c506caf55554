// The shortcut and URL rules over any text, and a submitted group record
// over any JSON: they end, a refused shortcut names why, and a group that
// a change accepts is accepted again once stored.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lib/record.h"
#include "server/identity/groups/hotkey.h"
#include "server/identity/groups/secrets.h"
#include "server/identity/groups/validation.h"

using namespace kestova;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)server::normalizeHotkey(text);
  for (const char* system : {"windows", "macos"}) {
    const server::HotkeyCheck check = server::validateHotkey(text, system);
    if (check.accepted == !check.message.empty()) std::abort();
  }
  (void)server::IsURLReference(text);

  server::tConfigGroup submitted;
  if (!lib::FromJSON(text, submitted).ok()) return 0;
  server::tConfigGroup stored;
  stored.uuid = "stored";
  stored.name = "Stored";
  const std::vector<server::tConfigGroup> groups = {stored};
  server::KeepMaskedGroupSecrets(submitted, stored);
  if (!server::checkNewGroupRequest(submitted)) (void)server::checkNewGroupAgainst(submitted, groups);
  if (server::checkGroupChange(submitted, stored, groups)) return 0;
  const server::tConfigGroup changed = server::changedGroupFrom(submitted, stored, lib::Time());
  if (server::checkGroupChange(changed, stored, groups)) std::abort();
  return 0;
}
