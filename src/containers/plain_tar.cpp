#include "containers/plain_tar.h"

#include "platform/platform.h"
#include "tar/tar_header.h"

PlainTarFound detect_plain_tar() {
  TarHeader test_block;
  if (in_read(test_block.block, 1, tar_block_size) < tar_block_size)
    return PlainTarFound::NotTar;
  std::optional<std::uint64_t> chksum = parse_octal_field(test_block.block, tar_chksum_offset);
  if (!chksum)
    return PlainTarFound::NotTar;
  // Only the very first block is tested, silently: no prompt here.
  auto stored = static_cast<std::uint32_t>(*chksum);
  if (!check_tar_header(test_block.block, stored))
    return PlainTarFound::NotTar;
  in_seek(0, false);
  con_printf("Archive is in uncompressed TAR format\n");
  return PlainTarFound::Tar;
}

bool feed_plain_tar(PlainTarState &plain, const PieceSink &sink) {
  if (plain.plain_tar_chunk == nullptr)
    plain.plain_tar_chunk = static_cast<std::uint8_t *>(heap_alloc(plain_tar_chunk_size));
  if (plain.plain_tar_chunk == nullptr) {
    con_printf("\nquellbox: error - can't allocate memory");
    return false;
  }
  // A short read sets the end-of-file indicator, so the loop ends after the
  // first short chunk; a file whose size is a multiple of the chunk size
  // ends with one chunk of 0 bytes.
  while (!in_eof()) {
    // A whole chunk already held by the stream's buffer is handed on where
    // it stands; otherwise the chunk is read into our own buffer. Either way
    // the streams see the same chunks.
    const std::uint8_t *chunk = plain.plain_tar_chunk;
    std::uint32_t length;
    const std::uint8_t *held;
    std::size_t ahead;
    std::size_t behind;
    in_peek(&held, &ahead, &behind);
    if (ahead >= plain_tar_chunk_size) {
      chunk = held;
      length = plain_tar_chunk_size;
      in_skip(plain_tar_chunk_size);
    } else {
      length = static_cast<std::uint32_t>(in_read(plain.plain_tar_chunk, 1, plain_tar_chunk_size));
    }
    if (sink.take != nullptr)
      sink.take(sink.context, chunk, length, -1);
  }
  return true;
}
