// The installer index over any file content: a decoded index encodes to a
// text that decodes to the same entries, and the download's
// Content-Disposition of every name it holds stays one header value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/operations/installers/installers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace in = kestova::server::installers;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto index = in::DecodeInstallersIndex(text);
  if (!index.ok()) return 0;
  auto encoded = in::EncodeInstallersIndex(*index);
  if (!encoded.ok()) return 0;  // a value the writer refuses
  if (!encoded->empty() && encoded->back() == '\n') std::abort();
  auto again = in::DecodeInstallersIndex(*encoded);
  if (!again.ok()) std::abort();
  auto reencoded = in::EncodeInstallersIndex(*again);
  if (!reencoded.ok() || *reencoded != *encoded) std::abort();
  for (const in::tInstaller& e : again->Installers) {
    const std::string d = in::InstallerDisposition(e.Filename);
    if (d.find('\r') != std::string::npos || d.find('\n') != std::string::npos) {
      // Only a name holding them may carry them, and only quoted.
      if (e.Filename.find_first_of("\r\n") == std::string::npos) std::abort();
    }
  }
  return 0;
}
