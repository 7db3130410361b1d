// The listing of a tar archive: its header and footer, one row a member,
// and the search indicator shown on standard error between rows.
#pragma once

#include <cstdint>
#include <string>

#include "common/local_time.h"

void print_listing_header();
void print_listing_footer();
// " <DIR>  DD-MM-YYYY HH:MM NAME", the name without its trailing '/'.
void print_listing_directory(const LocalTime &local, const std::string &name);
// "SIZE<tab>DD-MM YYYY HH:MM NAME [DOS NAME]", the DOS name only where it
// differs from the member's.
void print_listing_file(std::uint64_t size, const LocalTime &local, const std::string &name,
                        const std::string &dos_name);
// " Searching ..." and a carriage return, on standard error: what the next
// row, the footer or nothing at all then writes over on a terminal.
void show_searching();
