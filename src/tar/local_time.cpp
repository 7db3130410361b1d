// STUB
#include "tar/local_time.h"
// Keeps the zone settings; the conversions return zero or default results whatever their
// arguments.
ZoneState zone;
void load_zone_settings() {}
LocalTime to_local_time(std::int32_t) { return {}; }
bool is_summer_time(int, int, int) { return false; }
DosStamp pack_dos_stamp(const LocalTime &) { return {}; }
