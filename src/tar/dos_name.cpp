#include "tar/dos_name.h"

#include <cstdint>

#include "platform/control_chars.h"

namespace {

// Places a component's base name and extension may take.
constexpr int base_limit = 8;
constexpr int extension_limit = 3;
// A place beyond every limit: the rest of the component is dropped.
constexpr int drop_rest = extension_limit + 1;

// Bytes a DOS name cannot hold, control bytes among them (an escape or a
// line feed in a file name would reach every terminal that lists it).
char dos_char(char c) {
  auto byte = static_cast<unsigned char>(c);
  if (c == ',' || c == '+' || c == '\\' || c == '=' || is_c0_control(byte))
    return '_';
  return c;
}

// Each C1 control written in UTF-8 becomes one control byte here, so that
// it turns into one "_" taking one place of the 8.3 name, as a control byte
// does. A lone byte 0x80 to 0x9F is a letter in the DOS code pages and stays.
constexpr char folded_c1 = '\x1f';

std::string fold_c1_controls(const char *member_name) {
  std::string folded;
  for (const char *in = member_name; *in != '\0'; ++in) {
    auto byte = static_cast<unsigned char>(in[0]);
    auto next = static_cast<unsigned char>(in[1]);
    if (is_utf8_c1_control(byte, next)) {
      folded.push_back(folded_c1);
      ++in;
    } else {
      folded.push_back(in[0]);
    }
  }
  return folded;
}

// No DOS name begins with a dot, and on Unix such a name is hidden (and
// ".git", ".profile" and the like are read by other programs): every leading
// dot of a component is dropped before the 8.3 rule. A component made only
// of dots is left for the rule to turn into "." ("..", "..." and longer
// all become "."; a lone "." stays as it is).
std::string drop_leading_dots(const char *member_name) {
  std::string prepared;
  const char *in = member_name;
  while (true) {
    const char *end = in;
    while (*end != '\0' && *end != '/')
      ++end;
    const char *first = in;
    while (first < end && *first == '.')
      ++first;
    if (first == end) {
      // Only dots (or empty): one dot stays one dot, more become two,
      // which the rule below maps to one.
      auto dots = static_cast<std::size_t>(end - in);
      prepared.append(in, dots < 2 ? dots : 2);
    } else {
      prepared.append(first, static_cast<std::size_t>(end - first));
    }
    if (*end == '\0')
      break;
    prepared.push_back('/');
    in = end + 1;
  }
  return prepared;
}

// Turns every component that is exactly ".." into ".", so that no created
// path climbs out of the current directory.
void neutralise_parent_components(std::string &name) {
  std::string::size_type start = 0;
  while (start <= name.size()) {
    std::string::size_type end = name.find('/', start);
    if (end == std::string::npos)
      end = name.size();
    if (end - start == 2 && name[start] == '.' && name[start + 1] == '.') {
      name.erase(start, 1);
      --end;
    }
    start = end + 1;
  }
}

// The length of the well-formed UTF-8 sequence of two to four bytes that
// starts at `p`, or 0 when none does there (a byte of another character
// set, a single-byte character, a stray continuation byte, an overlong
// form, a surrogate or a value past U+10FFFF). The bytes end with a zero
// byte, which is never a continuation byte.
int utf8_sequence_length(const char *p) {
  auto lead = static_cast<unsigned char>(p[0]);
  int length;
  std::uint32_t value;
  std::uint32_t least;
  if (lead >= 0xC0 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1Fu;
    least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0Fu;
    least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF7) {
    length = 4;
    value = lead & 0x07u;
    least = 0x10000;
  } else {
    return 0;
  }
  for (int i = 1; i < length; ++i) {
    auto next = static_cast<unsigned char>(p[i]);
    if ((next & 0xC0) != 0x80)
      return 0;
    value = (value << 6) | (next & 0x3Fu);
  }
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
    return 0;
  return length;
}

} // namespace

void map_dos_name(const char *member_name, std::string &dos_name) {
  dos_name.clear();
  std::string prepared = drop_leading_dots(fold_c1_controls(member_name).c_str());
  const char *in = prepared.c_str();
  // pos: place of the current character in the current part of the
  // component (base name or extension); limit: places that part may take.
  int pos = 1;
  int limit = base_limit;
  // Bytes still to drop of a character that the limit would cut.
  int cut_bytes = 0;
  while (*in != '\0') {
    if (*in == '.') {
      if (pos == 1) {
        // A leading dot (or one right after the dot that opened the
        // extension) is dropped, unless a "/" follows it: "./" and "../"
        // keep their dots. The next byte takes the dot's place untested.
        if (in[1] != '/') {
          ++in;
          if (*in == '\0')
            break;
        }
      } else if (limit == extension_limit) {
        pos = drop_rest;
      } else {
        limit = extension_limit;
        pos = 0;
      }
    }
    if (cut_bytes == 0 && pos <= limit) {
      // Places are counted in bytes, but a UTF-8 character whose bytes
      // the limit would part is left out whole: its first bytes alone
      // would make the name invalid UTF-8 (and garbled on Windows, which
      // keeps names as characters). Continuation bytes are never a dot
      // or a slash, so the character lies within this part.
      int length = utf8_sequence_length(in);
      if (length > 1 && pos + length - 1 > limit)
        cut_bytes = length;
    }
    if (cut_bytes > 0)
      --cut_bytes;
    else if (pos <= limit)
      dos_name.push_back(dos_char(*in));
    ++in;
    ++pos;
    if (*in == '/') {
      // The slash is copied at place 0; the next component starts at 1.
      limit = base_limit;
      pos = 0;
    }
  }
  std::string::size_type slashes = dos_name.find_first_not_of('/');
  dos_name.erase(0, slashes == std::string::npos ? dos_name.size() : slashes);
  neutralise_parent_components(dos_name);
}
