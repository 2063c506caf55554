// multipart/form-data bodies over any bytes (boundary "b"), read whole and
// in pieces: the first byte gives the piece size. Both reads must give the
// same form, or the same error, with files past a 16-byte budget spilled to
// temporary files.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cmake/fuzz_temp_dir.h"
#include "server/core/http/router/multipart.h"

namespace {

using namespace kestova::server;

std::string Read(std::string_view body, std::size_t piece) {
  auto reader = MultipartReader::Start("multipart/form-data; boundary=b", 16, kestova::fuzz::TempDir());
  if (!reader.ok()) std::abort();
  for (std::size_t i = 0; i < body.size(); i += piece) {
    if (auto st = (*reader)->Feed(body.substr(i, piece)); !st.ok()) return "error " + st.error().message();
  }
  auto form = (*reader)->Finish();
  if (!form.ok()) return "error " + form.error().message();
  std::string out;
  for (const auto& [name, list] : (*form)->values) {
    for (const auto& v : list) out += name + "=" + std::to_string(v.size()) + ":" + v + ";";
  }
  for (const auto& [name, list] : (*form)->files) {
    for (const auto& f : list) {
      auto content = f.ReadAll();
      if (!content.ok() || static_cast<std::int64_t>(content->size()) != f.size) std::abort();
      out += name + "/" + f.filename + "/" + f.contentType + "=" + std::to_string(f.size) + ":" + *content + ";";
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = data[0] % 64 + 1;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (Read(body, body.size() + 1) != Read(body, piece)) std::abort();
  return 0;
}
