// Maps a tar member name to a DOS 8.3 name, component by component.
#pragma once

#include <string>

// `member_name` is at most 100 bytes (the caller stops at the field's end).
// The result never has a ".." component, never begins with "/", has no
// component that begins with a dot other than "." itself, and holds no
// control byte (below 0x20, or 0x7F).
void map_dos_name(const char *member_name, std::string &dos_name);
