// The PEM block reader shared by the parsers of this module.
#pragma once

#include <string>
#include <string_view>

namespace kestova::server {

// One decoded PEM block.
struct PemBlock {
  std::string type;
  std::string der;
};

// The first PEM block of the text; false when there is none that decodes.
bool FirstPemBlock(std::string_view text, PemBlock& block);

}  // namespace kestova::server
