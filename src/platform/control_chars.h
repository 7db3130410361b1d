// Which bytes and characters are controls that would drive a terminal
// rather than show on it, and the forms they are shown in instead. One rule
// for every place that shows or makes a name: messages, key echoes and DOS
// names.
#pragma once

#include <string>

// C0 controls and DEL: shown as "^@" to "^_" and "^?".
constexpr bool is_c0_control(unsigned c) {
  return c < 0x20 || c == 0x7F;
}

// The C1 controls, 0x80 to 0x9F (0x9B opens a control sequence as Esc [
// does on many terminals).
constexpr unsigned char c1_first = 0x80;
constexpr unsigned char c1_last = 0x9F;
constexpr bool is_c1_control(unsigned c) {
  return c >= c1_first && c <= c1_last;
}

// A C1 control written in UTF-8 (U+0080 to U+009F): the byte 0xC2, then a
// byte 0x80 to 0x9F. On a UTF-8 terminal it acts as the C1 control does.
constexpr unsigned char utf8_c1_lead = 0xC2;
constexpr bool is_utf8_c1_control(unsigned lead, unsigned next) {
  return lead == utf8_c1_lead && is_c1_control(next);
}

// "^" and the letter of a C0 control or DEL.
inline void append_caret_form(std::string &out, unsigned char c) {
  out.push_back('^');
  out.push_back(c == 0x7F ? '?' : static_cast<char>('@' + c));
}

// A backslash and three octal digits.
inline void append_octal_form(std::string &out, unsigned char c) {
  out.push_back('\\');
  out.push_back(static_cast<char>('0' + (c >> 6)));
  out.push_back(static_cast<char>('0' + ((c >> 3) & 7)));
  out.push_back(static_cast<char>('0' + (c & 7)));
}
