/*
 * Windows side of the computer name: the UTF-16 COMPUTERNAME variable is read in two calls and
 * converted to UTF-8, giving "PC" whenever it is unset or cannot be converted.
 */
#include <windows.h>

#include <string>

#include "server/host_id.hpp"

namespace tavix::server {

std::string computer_name() {
  // With no buffer, this call returns the size needed, including the terminating null.
  const DWORD length = GetEnvironmentVariableW(L"COMPUTERNAME", nullptr, 0);
  if (length == 0) return "PC";
  std::wstring wide(length, L'\0');
  const DWORD got = GetEnvironmentVariableW(L"COMPUTERNAME", wide.data(), length);
  // On success the count excludes the null, so got >= length means the value grew between the two
  // calls.
  if (got == 0 || got >= length) return "PC";
  wide.resize(got);
  // Unpaired surrogates make the value invalid Unicode.
  const int bytes = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), static_cast<int>(wide.size()),
                                        nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return "PC";
  std::string text(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), static_cast<int>(wide.size()), text.data(), bytes,
                      nullptr, nullptr);
  return text;
}

}  // namespace tavix::server
