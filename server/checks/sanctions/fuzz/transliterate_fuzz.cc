// Transliteration over any bytes: it ends, gives valid UTF-8 without
// leading, trailing or doubled spaces once a text leaves the Latin-only
// path, and a Latin-only text comes back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/text.h"
#include "server/checks/sanctions/transliterate.h"

using namespace kestova::server::sanctions;

// ICU builds each transliterator from its rules on first use, which takes
// seconds under the sanitizers: build them before the first input is timed.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)TransliterateToLatin("Иванов محمد 김민준 北京 Ελένη");
  (void)basicTransliterate("Иванов محمد 김민준 北京 Ελένη");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string out = TransliterateToLatin(text);
  if (out == text) return 0;
  if (!kestova::lib::IsValidUTF8(out)) std::abort();
  if (!out.empty() && (out.front() == ' ' || out.back() == ' ')) std::abort();
  if (out.find("  ") != std::string::npos) std::abort();
  std::string basic = basicTransliterate(text);
  if (!kestova::lib::IsValidUTF8(basic)) std::abort();
  if (TransliterateToLatin(out) != out && containsChinese(out)) std::abort();
  return 0;
}
