// The stored DNS credentials text read by every provider's constructor, and
// the parse messages, which must never carry the text read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/certificates/dns01/provider.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestova::server::acme;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool quotesWords = text.find("last read") != std::string_view::npos;
  ProviderEnvironment env;
  env.Resolvers = {"127.0.0.1:1"};
  for (const std::string& id : DNSProviderIDs()) {
    auto p = NewDNSProvider(id, text, env);
    if (!p.ok()) {
      // A fault's explanation never quotes what the parser read. A value that
      // holds the words itself may come back in a check's message (a bad
      // nameserver address is quoted), so such texts are not judged here.
      if (!quotesWords && p.error().message().find("last read") != std::string::npos) std::abort();
      continue;
    }
    (void)(*p)->Timing();
  }
  (void)GetProviderCredentialsSchema(text);
  return 0;
}
