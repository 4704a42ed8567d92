#pragma once

// Windows only: the system header in the one configuration every Windows file of ours uses,
// and the conversion from the system's UTF-16 text to the UTF-8 our strings hold. Include it
// first; headers that depend on windows.h's types (wincrypt.h, iphlpapi.h) come after.

#if defined(_WIN32)

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>

namespace orvella {

// Empty for empty text and for text the system cannot convert.
inline std::string utf8_of(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int len =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (len <= 0) return {};
  std::string out(static_cast<std::size_t>(len), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), len, nullptr, nullptr);
  return out;
}

// The system hands out null pointers for absent names.
inline std::string utf8_of(const wchar_t* text) {
  return text == nullptr ? std::string() : utf8_of(std::wstring_view(text));
}

// UTF-8 to the system's UTF-16; empty for text that is not UTF-8.
inline std::wstring wide_of(std::string_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int len =
      ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (len <= 0) return {};
  std::wstring out(static_cast<std::size_t>(len), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, out.data(), len);
  return out;
}

}  // namespace orvella

#endif
