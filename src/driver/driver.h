// Program entry: command line, run modes, container detection and the two
// paths (compressed and plain tar).
#pragma once

#include <cstdint>
#include <string>

enum class RunMode : std::int16_t {
  Extract = 1,
  List = 3,
  Test = 4,
  DecompressOnly = 5,
};

struct DriverState {
  RunMode run_mode = RunMode::Extract;
  // Names are held whole, however long: a long name must never open or
  // create a different file from the one typed.
  std::string archive_path;
  // Member pattern of Extract and List; the output file of DecompressOnly.
  // A rename reply may replace it.
  std::string filespec = "*";
};

void print_usage();

// Runs the program; returns the value whose low 8 bits are the exit status
// (0, 1 or -1). abort_run ends the process with status 2 from anywhere.
int quellbox_main(int argc, char **argv);
