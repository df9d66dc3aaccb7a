#pragma once
// Errors are values: a message plus an optional chain of causes.

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace tavix {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // The outermost message alone, as most log lines show it.
  const std::string& message() const noexcept { return message_; }
  // The next error down the chain, or null.
  const Error* cause() const noexcept { return cause_.get(); }
  // The whole chain, each cause preceded by ": ".
  std::string chain() const;

  // Wraps this error as the cause of a new one with the given message.
  Error context(std::string outer) const& { return Error(std::move(outer), *this); }
  Error context(std::string outer) && { return Error(std::move(outer), std::move(*this)); }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

}  // namespace tavix
