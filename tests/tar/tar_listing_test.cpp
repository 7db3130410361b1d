/*
 * Prints a header, a directory row, two file rows and a footer, then compares all that was
 * captured on standard output and standard error with exact text. Both streams collect in the
 * shared platform_fake, so the reset has to come before the first print.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "tar/tar_listing.h"

namespace {

const std::string rule =
    "------- ----- ---- ----- ---------------------------------------------------\n";

TEST(TarListing, RowsSitBetweenTheHeaderAndTheFooter) {
  platform_reset_for_test();
  // Month before day: 7, 4 comes out as 04-07 in the rows.
  LocalTime when{1997, 7, 4, 0, 6, 0};
  print_listing_header();
  print_listing_directory(when, "package/");
  show_searching();
  print_listing_file(57, when, "package/.travis.yml", "package/travis.yml");
  show_searching();
  print_listing_file(0, when, "package/README", "package/README");
  show_searching();
  print_listing_footer();
  // README, whose two names agree, gets no brackets, just a trailing blank. The directory row
  // drops the slash of its name.
  EXPECT_EQ(platform_fake.out, "\nSize\tDate  Year Time  Name [DOS Name]\n" + rule +
                                   " <DIR>  04-07-1997 00:06 package\n"
                                   "57\t04-07 1997 00:06 package/.travis.yml [package/travis.yml]\n"
                                   "0\t04-07 1997 00:06 package/README \n" +
                                   rule);
  // Standard error is no terminal here: the indicator alone, never blanked.
  EXPECT_EQ(platform_fake.err, " Searching ...\r Searching ...\r Searching ...\r");
}

} // namespace
