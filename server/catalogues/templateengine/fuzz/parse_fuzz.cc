// The template parser over any bytes, with the engine's own functions and
// one registered function. A text that parses must run over a small map
// without crashing, within the engine's limits; errors are fine.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/catalogues/templateengine/template.h"

namespace te = kestova::templateengine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  te::FuncMap funcs;
  funcs["upper"] = te::Function{{te::Param::kString}, false, [](std::span<const te::Value> a) -> kestova::lib::Result<te::Value> {
                                  return te::Value::String(std::string(a[0].as_string()));
                                }};
  te::Limits limits;
  limits.max_memory = 1 << 20;
  limits.max_run = std::chrono::milliseconds(200);
  te::Template t("fuzz", funcs, te::MissingKey::kDefault, limits);
  kestova::lib::Status st = t.Parse(text);
  if (!st.ok()) {
    if (st.message().rfind("template: fuzz:", 0) != 0) {
      std::fprintf(stderr, "parse error not in the engine's form: %s\n", st.message().c_str());
      std::abort();
    }
    return 0;
  }
  te::Value::Map m;
  m.emplace("Name", te::Value::StringRef("Nováková"));
  m.emplace("List", te::Value::OwnList({te::Value::Int(1), te::Value::String("a")}));
  std::string out;
  (void)t.Execute(te::Value::OwnMap(std::move(m)), out);
  return 0;
}
