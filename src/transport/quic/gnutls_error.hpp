#pragma once
// GnuTLS return codes as error values.

#include <string_view>

#include <gnutls/gnutls.h>
#include <fmt/format.h>

#include "base/error.hpp"

namespace tavix::transport::detail {

inline Error gnutls_error(std::string_view what, int rc) {
  return Error(fmt::format("{}: {}", what, gnutls_strerror(rc)));
}

}  // namespace tavix::transport::detail
