#include "tar/tar_listing.h"

#include "common/messages.h"
#include "platform/platform.h"

namespace {

const char listing_rule[] =
    "------- ----- ---- ----- ---------------------------------------------------\n";
const char searching[] = " Searching ...";

// A row begins with its size and a tab, and a tab moves the cursor without
// erasing what it passes: on a terminal the indicator would show through
// the row ("58earchi01-05 ..."). It is blanked out before the next line
// reaches the screen; where standard error goes elsewhere nothing is
// written for it.
void clear_searching() {
  if (con_stderr_is_terminal())
    con_eprintf("%*s\r", static_cast<int>(sizeof searching - 1), "");
}

} // namespace

void print_listing_header() {
  con_printf("\nSize\tDate  Year Time  Name [DOS Name]\n%s", listing_rule);
}

void print_listing_footer() {
  clear_searching();
  con_printf("%s", listing_rule);
}

void print_listing_directory(const LocalTime &local, const std::string &name) {
  clear_searching();
  std::string shown = name;
  if (!shown.empty() && shown.back() == '/')
    shown.pop_back();
  con_printf(" <DIR>  %02i-%02i-%02i %02i:%02i %s\n", local.day, local.month, local.year,
             local.hour, local.minute, printable(shown).c_str());
}

void print_listing_file(std::uint64_t size, const LocalTime &local, const std::string &name,
                        const std::string &dos_name) {
  clear_searching();
  con_printf("%llu\t%02i-%02i %02i %02i:%02i %s ", static_cast<unsigned long long>(size), local.day,
             local.month, local.year, local.hour, local.minute, printable(name).c_str());
  if (dos_name != name)
    con_printf("[%s]", printable(dos_name).c_str());
  con_printf("\n");
}

void show_searching() {
  con_eprintf("%s\r", searching);
}
