#pragma once
// The host's TLS identity: a self-signed certificate kept on disk so that it
// stays the same from one start to the next.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/error.hpp"

namespace tavix::transport {

struct HostIdentity {
  std::vector<std::uint8_t> cert_der;  // one X.509 certificate, DER
  std::vector<std::uint8_t> key_der;   // its private key, PKCS#8 DER (unencrypted)
};

// Returns the identity stored in the two files, or creates, stores and returns
// a new one when either file is missing. The key file is readable by its owner
// only.
Result<HostIdentity> load_or_create_identity(const std::filesystem::path& cert_file,
                                             const std::filesystem::path& key_file);

// A new self-signed ECDSA P-256 certificate for "localhost" (or `dns_name`),
// in memory only.
Result<HostIdentity> generate_identity(const char* dns_name = "localhost");

}  // namespace tavix::transport
