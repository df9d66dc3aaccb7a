/*
 * Joins the messages outermost first, each cause after ": ", so a chain of three reads "a: b: c".
 */
#include "base/error.hpp"

namespace tavix {

std::string Error::chain() const {
  std::string text = message_;
  for (const Error* c = cause(); c != nullptr; c = c->cause()) {
    text += ": ";
    text += c->message();
  }
  return text;
}

}  // namespace tavix
