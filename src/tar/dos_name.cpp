// STUB
#include "tar/dos_name.h"
void map_dos_name(const char *m, std::string &d) { d = m; }
