// The compressed path of a run: the decoder, the output stage and the sink
// of the run mode wired together, the decoder's results turned into
// messages, and the CRC verdict of the container.
#pragma once

#include <cstdint>

#include "driver/driver.h"
#include "inflate/inflate.h"
#include "output/output_stage.h"

// Which front end accepted the archive, and so where its stored CRC-32 is.
enum class ContainerKind : std::uint8_t {
  None,
  Gzip,              // in the trailer after each member's Deflate data
  Zip,               // in the local header
  ZipWithDescriptor, // in the data descriptor after the Deflate data
};

// Decodes the gzip member or ZIP entry whose Deflate data the archive
// stream stands at, hands it to the sink of the run mode and prints the
// verdict. Returns the exit value of the run (0, or -1 when the output
// buffer cannot be had).
int run_compressed_path(ContainerKind container);

// The sink of the run mode's pieces: the tar extraction or listing stream,
// the output file of -d, nothing when testing; a mode of no other kind says
// at every piece that it has nothing to do.
PieceSink piece_sink_for(RunMode mode);

// Reads the stored CRC-32 where `container` keeps it and compares it with
// `computed` (and, for gzip, `size`), the finished CRC and size of the
// bytes delivered; prints the verdict. After a decoding failure (`decoded`
// false) the stored value is still read where decoding stopped, but the
// verdict is the warning whatever it holds: bytes that happen to follow the
// point of failure must never vouch for a broken stream. 0 when they agree,
// -1 otherwise.
int check_stream_crc(ContainerKind container, std::uint32_t computed, std::uint32_t size,
                     bool decoded);
