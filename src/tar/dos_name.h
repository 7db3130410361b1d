// Maps a tar member name to a DOS 8.3 name, component by component.
#pragma once

#include <string>

// `member_name` is at most 100 bytes (the caller stops at the field's end).
// The result never has a ".." component, never begins with "/", has no
// component that begins with a dot other than "." itself, and holds no
// control byte (below 0x20, or 0x7F) nor C1 control in UTF-8 (0xC2 and a
// byte 0x80 to 0x9F), each of which becomes one "_". Places are counted in
// bytes; a well-formed UTF-8 character that the 8 or 3 places would cut is
// left out whole, so a name that was UTF-8 stays UTF-8 (bytes of other
// character sets are cut where the places end).
void map_dos_name(const char *member_name, std::string &dos_name);
