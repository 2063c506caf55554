// parseFullpageScannerData over any bytes: up to the first NUL byte the
// scanner's document text, after it the classification text, as the
// driver sends them; the first byte's lowest bit also switches the name
// formatting on. The date and name helpers get the text as well. Every
// input gives a document or an error.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "document/document.h"
#include "server/transactions/fullpage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestova;
  if (size == 0) return 0;
  const std::uint8_t head = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string_view document = rest, classification;
  if (std::size_t nul = rest.find('\0'); nul != std::string_view::npos) {
    document = rest.substr(0, nul);
    classification = rest.substr(nul + 1);
  }

  server::FullpageParseOptions opts;
  opts.format_names = (head & 1) != 0;
  // A formatter that keeps the name, as the real ones keep its length.
  opts.format_name = [](std::string_view name, std::string_view) { return std::string(name); };
  opts.debug_dump = [](const json::Value&) {};
  document::Document doc;
  server::FullpageLog log;
  (void)server::parseFullpageScannerData(doc, document, classification, opts, log);

  (void)server::parseFullpageScannerDate(document.substr(0, 64));
  (void)server::transliterateToMRZ(document.substr(0, 256));
  (void)server::selectBestNameValue(classification.substr(0, 64), document.substr(0, 64));
  (void)server::NormalizeFullpageLineBreaks(document.substr(0, 256));
  return 0;
}
