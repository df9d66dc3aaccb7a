/*
 * Fills the span through getrandom, looping because a call may return fewer bytes than asked;
 * interrupted calls are retried, and other failures return the system error.
 */
#include <sys/random.h>

#include <cerrno>

#include "base/os_error.hpp"
#include "base/secure_random.hpp"

namespace tavix {

Result<> fill_secure_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error().context("no se pudieron obtener bytes aleatorios"));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace tavix
