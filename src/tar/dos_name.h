// Maps a tar member name to a DOS 8.3 name, component by component.
#pragma once

#include <string>

// `member_name` is at most 100 bytes (the caller stops at the field's end).
// The result never has a ".." component, never begins with "/", has no
// component that begins with a dot other than "." itself, and holds no
// control byte (below 0x20, or 0x7F) nor C1 control in UTF-8 (0xC2 and a
// byte 0x80 to 0x9F), each of which becomes one "_".
void map_dos_name(const char *member_name, std::string &dos_name);
