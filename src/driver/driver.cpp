/*
 * Turns a command line into one run: the switches and names are parsed into the shared run state,
 * the archive is opened, and its leading bytes decide which path handles it. The front ends are
 * tried in a fixed order, gzip, then ZIP, then plain tar, with the stream rewound between attempts
 * because each reads from the start. Compressed archives go on to the pipeline, while a plain tar
 * is fed straight to the sink of the run mode. Refusals met while parsing or in the plain path
 * leave through abort_run; other outcomes come back as return values.
 */
#include "driver/driver.h"

#include <cstring>

#include "common/local_time.h"
#include "common/messages.h"
#include "containers/gzip_header.h"
#include "containers/plain_tar.h"
#include "containers/zip_header.h"
#include "driver/pipeline.h"
#include "driver/run_state.h"
#include "fileout/file_create.h"
#include "fileout/prompts.h"
#include "output/decode_thread.h"
#include "platform/platform.h"
#include "tar/pattern_match.h"
#include "tar/tar_listing.h"
#include "tar/tar_stream.h"

namespace {

void print_banner() {
  con_printf("\nQUELLBOX Decompression Utility 0.95 freeware version\n");
  con_printf("Extracts TGZ, ZIP and TAR archives under DOS 8.3 names.\n\n");
}

// An argument is an option when it begins with "-", or when it is "/"
// alone or followed by one character: a longer argument beginning with "/"
// is an absolute path. A lone mark is an option without a letter.
bool is_option(const char *arg) {
  if (arg[0] == '-')
    return true;
  // The test of arg[1] comes first, so arg[2] is read only when the string reaches that far: "/t"
  // is an option, "/tmp" a path.
  return arg[0] == '/' && (arg[1] == '\0' || arg[2] == '\0');
}

// Reads the options and the two names. Returns false when the usage text
// was shown. Refusals end the run through abort_run.
bool read_command_line(DriverState &driver, PromptState &prompts, int argc, char **argv) {
  if (argc < 2) {
    print_usage();
    return false;
  }
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    bool last = i == argc - 1;
    if (is_option(arg)) {
      // Checked before the letter is looked at, so a lone "-z" is reported as a missing filename,
      // not as an unknown option.
      if (last) {
        con_printf("\nquellbox: error - missing filename");
        abort_run();
      }
      switch (arg[1]) {
      case 'l':
      case 'L':
        driver.run_mode = RunMode::List;
        break;
      case 'y':
      case 'Y':
        // Leaves the run mode alone, so it combines with the other switches; among those that set
        // the mode, the last one given wins.
        prompts.overwrite_answer = 'a';
        prompts.bad_header_answer = 'a';
        break;
      case 't':
      case 'T':
        driver.run_mode = RunMode::Test;
        break;
      case 'd':
      case 'G':
        driver.run_mode = RunMode::DecompressOnly;
        // Counts the arguments after the switch: for "-d a.gz" argc is 3 and i is 1, which gives
        // 1, an archive without an output name.
        if (argc - 1 - i == 1) {
          con_printf("\nquellbox: error - must specify output file");
          abort_run();
        }
        break;
      default:
        con_printf("\nquellbox: error - unknown command line option '%c'", arg[1]);
        abort_run();
      }
      continue;
    }
    driver.archive_path = arg;
    if (last) {
      driver.filespec = "*";
    } else {
      const char *second = argv[i + 1];
      if (std::strcmp(second, ".") == 0) {
        con_printf("\nquellbox: error - '%s' is not a valid filespec.", second);
        abort_run();
      }
      driver.filespec = second;
    }
    // The first name ends the scan, so whatever follows it was taken as the second name, even with
    // a leading "-".
    break;
  }
  return true;
}

// Uncompressed tar archive, fed to the tar streams as it stands.
int run_plain_path() {
  const DriverState &driver = run.driver;
  if (driver.run_mode == RunMode::List)
    print_listing_header();
  if (driver.run_mode == RunMode::Test) {
    con_printf("\nquellbox: error - can't test uncompressed TAR archive");
    abort_run();
  }
  if (driver.run_mode == RunMode::DecompressOnly) {
    con_printf("\nquellbox: error - already in uncompressed TAR format");
    abort_run();
  }
  bool fed = feed_plain_tar(run.plain_tar, piece_sink_for(driver.run_mode));
  if (driver.run_mode == RunMode::List)
    print_listing_footer();
  // Skipped when nothing was fed, since the finish step judges how the member data ended.
  if (driver.run_mode == RunMode::Extract && fed)
    tar_extract_finish(run.tar_stream);
  return 0;
}

} // namespace

void print_usage() {
  con_printf("USAGE:  QUELLBOX <filename> <filespec> to extract from TGZ/TAR archive\n"
             "        QUELLBOX -l <filename> <filespec> to list/test TGZ/TAR archive\n"
             "        QUELLBOX -t <filename> to test CRC of GZ/TGZ archive\n"
             "        QUELLBOX -d <infile> <outfile> to decompress GZ archive\n"
             "        QUELLBOX -y <switches> <files> to assume YES on all queries\n"
             "\n"
             "        GZIP compressed, PKZIP compressed and uncompressed TAR\n"
             "        archives are supported.\n"
             "\n"
             "        This program is freeware: you may use it and pass it on\n"
             "        free of charge, unchanged and with its documentation.\n"
             "\n"
             "        Suggestions and reports of archives that it cannot\n"
             "        handle are welcome; please send them to the quellbox\n"
             "        developers together with the archive in question.\n"
             "\n");
}

int quellbox_main(int argc, char **argv) {
  print_banner();
  break_install(abort_run);
  // A stop ends decoding that runs beside the sink before it prints, so
  // nothing decoded past that point is ever seen.
  messages.stop_hook = stop_decoding;
  DriverState &driver = run.driver;
  driver.run_mode = RunMode::Extract;
  if (!read_command_line(driver, run.prompts, argc, argv))
    return 1;
  // The tar walks take their pattern from run.filespec, so it must be set before either path
  // starts.
  run.filespec.pattern = driver.filespec;
  load_zone_settings(run.zone);

  if (!in_open(driver.archive_path.c_str())) {
    con_printf("\nquellbox: error - can't open %s.\n", printable(driver.archive_path).c_str());
    return 1;
  }
  // Only Accepted counts here; every other gzip result falls through to the ZIP attempt.
  if (read_gzip_header(run.gzip, run.zone) == HeaderResult::Accepted)
    return run_compressed_path(ContainerKind::Gzip);
  in_seek(0, false);
  HeaderResult zip = read_zip_header(run.zip);
  if (zip == HeaderResult::Accepted)
    return run_compressed_path(zip_has_descriptor(run.zip) ? ContainerKind::ZipWithDescriptor
                                                           : ContainerKind::Zip);
  // The ZIP front end has already printed its reason. The low 8 bits of -1 make the exit status
  // 255.
  if (zip == HeaderResult::Refused)
    return -1;
  in_seek(0, false);
  if (detect_plain_tar() != PlainTarFound::Tar) {
    con_printf("\nquellbox: error - not a supported archive type\n");
    return 0;
  }
  return run_plain_path();
}
