#include <windows.h>
#include <bcrypt.h>

#include "base/secure_random.hpp"

// RtlGenRandom is exported as SystemFunction036 by advapi32.
extern "C" BOOLEAN NTAPI SystemFunction036(PVOID buffer, ULONG length);

namespace tavix {

Result<> fill_secure_random(std::span<std::uint8_t> out) {
  // System-preferred generator first; any status below 0xC0000000 is success.
  const NTSTATUS status = BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (static_cast<unsigned long>(status) < 0xC0000000UL) return {};
  if (SystemFunction036(out.data(), static_cast<ULONG>(out.size()))) return {};
  return fail("no se pudieron obtener bytes aleatorios del sistema");
}

}  // namespace tavix
