/*
 * Builds shared, immutable error nodes and searches a chain of causes by node identity, so
 * separately made errors with equal text do not match.
 */
#include "lib/error.h"

namespace kestova::lib {

Error::Error(std::string message)
    : node_(std::make_shared<Node>(Node{std::move(message), nullptr})) {}

Error::Error(std::string message, Error cause)
    : node_(std::make_shared<Node>(
          Node{std::move(message), std::make_shared<const Error>(std::move(cause))})) {}

bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->SameAs(target)) return true;
  }
  return false;
}

}  // namespace kestova::lib
