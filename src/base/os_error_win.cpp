/*
 * Windows side of the error texts. The system formats the message for a code into a buffer it
 * allocates; that text is copied, the buffer freed, and the text trimmed and converted from UTF-16
 * to UTF-8.
 */
#include <windows.h>

#include <string>

#include "base/os_error.hpp"

namespace tavix {

std::string os_error_message(int code) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // A code the system has no message for yields a fixed fallback text.
  if (length == 0 || buffer == nullptr) return "error desconocido";
  std::wstring wide(buffer, length);
  LocalFree(buffer);
  // The system ends its messages with a line break.
  while (!wide.empty() && (wide.back() == L'\r' || wide.back() == L'\n' || wide.back() == L' ')) wide.pop_back();
  // This call passes no output buffer and only measures the UTF-8 length; the next call fills a
  // string of that size.
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), bytes, nullptr, nullptr);
  return text;
}

Error last_os_error() { return os_error(static_cast<int>(GetLastError())); }

}  // namespace tavix
