// The state of one run of the program: every part that lives from the
// command line to the exit, in one object. Only the driver names it; each
// lower procedure is handed its own part.
#pragma once

#include "containers/gzip_header.h"
#include "containers/plain_tar.h"
#include "containers/zip_header.h"
#include "driver/driver.h"
#include "driver/pipeline.h"
#include "fileout/file_create.h"
#include "fileout/prompts.h"
#include "inflate/inflate.h"
#include "output/output_stage.h"
#include "tar/pattern_match.h"
#include "tar/tar_stream.h"

struct Run {
  DriverState driver;
  ContainerKind container = ContainerKind::None; // the front end that accepted the archive
  GzipState gzip;
  ZipState zip;
  PlainTarState plain_tar;
  InflateState inflate; // the run's decoder
  OutputState output;
  TarStreamState tar_stream;
  FilespecState filespec;
  FileCreateState file_create;
  PromptState prompts;
  ZoneState zone; // from "TZ", read once the command line is taken

  // The tar walk's view of the run.
  TarWalkParts tar_walk() {
    return TarWalkParts{tar_stream, file_create, prompts, filespec.pattern, zone};
  }
};

// In static storage: the decoder's window is about 192 KiB.
extern Run run;

// Puts the run back to its start value, so that tests and fuzzers can run
// the program several times in one process.
void reset_run_state();
