// Names on Windows: the bytes of a tar member name (or a typed name) become
// a wide name, and names that the file system would take as a device or
// quietly turn into another name are kept from it.
#include <cstdint>
#include <string>

#include <windows.h>

#include "platform/internal.h"

namespace {

// The length of the valid UTF-8 sequence at `p` (at most `left` bytes) and
// its code point, or 0 when the bytes there are no valid sequence: overlong
// forms, surrogates and values past U+10FFFF are not valid.
int utf8_sequence(const unsigned char *p, std::size_t left, std::uint32_t *code) {
  unsigned char lead = p[0];
  int length;
  std::uint32_t value;
  std::uint32_t least;
  if (lead < 0x80) {
    *code = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    value = lead & 0x1Fu;
    least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    value = lead & 0x0Fu;
    least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    value = lead & 0x07u;
    least = 0x10000;
  } else {
    return 0;
  }
  if (left < static_cast<std::size_t>(length))
    return 0;
  for (int i = 1; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80)
      return 0;
    value = (value << 6) | (p[i] & 0x3Fu);
  }
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
    return 0;
  *code = value;
  return length;
}

bool is_separator(wchar_t c) {
  return c == L'/' || c == L'\\';
}

wchar_t upper_ascii(wchar_t c) {
  return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - 32) : c;
}

// A digit that makes COM or LPT a device: 1 to 9, and the superscripts
// one, two and three, which Windows counts as well.
bool is_port_digit(wchar_t c) {
  return (c >= L'1' && c <= L'9') || c == 0xB9 || c == 0xB2 || c == 0xB3;
}

// Whether a component names a device: the part before its first dot, with
// trailing blanks dropped, is a device name in any case.
bool is_device_component(const wchar_t *start, std::size_t length) {
  std::size_t base = 0;
  while (base < length && start[base] != L'.')
    ++base;
  while (base > 0 && start[base - 1] == L' ')
    --base;
  std::wstring name;
  for (std::size_t i = 0; i < base; ++i)
    name.push_back(upper_ascii(start[i]));
  if (name == L"CON" || name == L"PRN" || name == L"AUX" || name == L"NUL" || name == L"CONIN$" ||
      name == L"CONOUT$")
    return true;
  return name.size() == 4 && (name.compare(0, 3, L"COM") == 0 || name.compare(0, 3, L"LPT") == 0) &&
         is_port_digit(name[3]);
}

// A component made of dots and blanks only, other than "." and "..":
// Windows drops trailing dots and blanks, so it would name its directory, or
// its parent, rather than an entry of its own.
bool is_vanishing_component(const wchar_t *start, std::size_t length) {
  if (length == 0)
    return false;
  if ((length == 1 && start[0] == L'.') || (length == 2 && start[0] == L'.' && start[1] == L'.'))
    return false;
  for (std::size_t i = 0; i < length; ++i)
    if (start[i] != L'.' && start[i] != L' ')
      return false;
  return true;
}

} // namespace

std::wstring wide_name(const char *bytes) {
  std::wstring wide;
  const auto *p = reinterpret_cast<const unsigned char *>(bytes);
  std::size_t left = 0;
  while (p[left] != 0)
    ++left;
  while (left > 0) {
    std::uint32_t code = 0;
    int length = utf8_sequence(p, left, &code);
    if (length == 0) {
      code = *p; // not UTF-8: the byte is the character of its number
      length = 1;
    }
    if (code >= 0x10000) {
      code -= 0x10000;
      wide.push_back(static_cast<wchar_t>(0xD800 + (code >> 10)));
      wide.push_back(static_cast<wchar_t>(0xDC00 + (code & 0x3FF)));
    } else {
      wide.push_back(static_cast<wchar_t>(code));
    }
    p += length;
    left -= static_cast<std::size_t>(length);
  }
  return wide;
}

std::string utf8_from_wide(const wchar_t *text, std::size_t length) {
  std::string bytes;
  if (length == 0)
    return bytes;
  int n =
      WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  if (n <= 0)
    return bytes;
  bytes.resize(static_cast<std::size_t>(n));
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), bytes.data(), n, nullptr,
                      nullptr);
  return bytes;
}

bool name_is_creatable(const std::wstring &name) {
  for (wchar_t c : name) {
    if (c < 0x20 || c == L':' || c == L'*' || c == L'?' || c == L'"' || c == L'<' || c == L'>' ||
        c == L'|')
      return false;
  }
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = start;
    while (end < name.size() && !is_separator(name[end]))
      ++end;
    const wchar_t *component = name.data() + start;
    std::size_t length = end - start;
    if (length > 0 &&
        (is_device_component(component, length) || is_vanishing_component(component, length)))
      return false;
    start = end + 1;
  }
  return true;
}
