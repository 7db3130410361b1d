// Test helpers for the parallel engine where zlib is installed, as a
// control beside the program's own decoder: streams made with zlib, zlib's
// raw inflate as the ordinary decoder (it can start at any bit with a
// preset history: inflatePrime and inflateSetDictionary), and a decode of a
// whole stream from its start to compare with.
#pragma once

#ifdef QUELLBOX_HAVE_ZLIB

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "parallel/parallel_inflate.h"
#include "parallel/test_deflate.h"

namespace parallel_test {

inline Bytes zlib_deflate(const Bytes &data, int level, int strategy = Z_DEFAULT_STRATEGY) {
  z_stream zs{};
  deflateInit2(&zs, level, Z_DEFLATED, -15, 8, strategy);
  Bytes out(deflateBound(&zs, static_cast<uLong>(data.size())) + 64);
  zs.next_in = const_cast<Bytef *>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

struct Decoded {
  Bytes bytes;
  bool ok = false;           // the final block ended
  std::uint64_t end_bit = 0; // zlib goes on to a byte boundary after the final block
};

// zlib from the stream's start, with a history of zeros (as the project's
// decoder reads zeros before the first byte).
inline Decoded zlib_whole(const Bytes &stream) {
  Decoded d;
  z_stream zs{};
  inflateInit2(&zs, -15);
  Bytes zeros(32768, 0);
  inflateSetDictionary(&zs, zeros.data(), 32768);
  zs.next_in = const_cast<Bytef *>(stream.data());
  zs.avail_in = static_cast<uInt>(stream.size());
  Bytes out(1 << 16);
  int ret;
  do {
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    ret = inflate(&zs, Z_NO_FLUSH);
    d.bytes.insert(d.bytes.end(), out.data(), out.data() + (out.size() - zs.avail_out));
  } while (ret == Z_OK);
  if (ret == Z_STREAM_END) {
    d.ok = true;
    d.end_bit = (stream.size() - zs.avail_in) * 8 - (zs.data_type & 7);
  }
  inflateEnd(&zs);
  return d;
}

// Where the blocks of a valid stream start (after the first).
inline std::vector<BlockStart> block_starts(const Bytes &stream) {
  std::vector<BlockStart> starts;
  std::uint64_t output = 0;
  z_stream zs{};
  inflateInit2(&zs, -15);
  Bytes zeros(32768, 0);
  inflateSetDictionary(&zs, zeros.data(), 32768);
  zs.next_in = const_cast<Bytef *>(stream.data());
  zs.avail_in = static_cast<uInt>(stream.size());
  Bytes out(1 << 16);
  for (;;) {
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    int ret = inflate(&zs, Z_BLOCK);
    output += out.size() - zs.avail_out;
    if (ret != Z_OK)
      break;
    if ((zs.data_type & 128) != 0 && (zs.data_type & 64) == 0)
      starts.push_back({(stream.size() - zs.avail_in) * 8 - (zs.data_type & 7), output});
  }
  inflateEnd(&zs);
  return starts;
}

// zlib's raw inflate as the ordinary decoder.
class ZlibSequential final : public SequentialDecoder {
public:
  unsigned runs = 0;
  SequentialResult decode(ByteFeed &feed, std::uint64_t start_bit, std::uint64_t stop_bit,
                          const std::uint8_t *history, std::uint64_t, OutputSink &sink) override {
    ++runs;
    // Ended also when the sink throws.
    struct Stream {
      z_stream zs{};
      Stream() { inflateInit2(&zs, -15); }
      ~Stream() { inflateEnd(&zs); }
    } stream;
    z_stream &zs = stream.zs;
    inflateSetDictionary(&zs, history, 32768);
    const std::uint8_t *data = nullptr;
    std::size_t size = 0;
    std::uint64_t stretch = start_bit / 8; // source byte of data[0]
    SequentialResult result{SequentialEnd::Failed, 0, 2};
    if (!feed.next(&data, &size) || size == 0) {
      return result;
    }
    unsigned skip = start_bit & 7;
    if (skip != 0) {
      inflatePrime(&zs, static_cast<int>(8 - skip), data[0] >> skip);
      ++data;
      --size;
      ++stretch;
    }
    zs.next_in = const_cast<Bytef *>(data);
    zs.avail_in = static_cast<uInt>(size);
    const std::uint8_t *first = data;
    Bytes out(1 << 16);
    bool fed_all = false;
    for (;;) {
      if (zs.avail_in == 0 && !fed_all) {
        stretch += static_cast<std::uint64_t>(zs.next_in - first);
        if (feed.next(&data, &size)) {
          zs.next_in = const_cast<Bytef *>(data);
          zs.avail_in = static_cast<uInt>(size);
          first = data;
        } else {
          fed_all = true;
          first = zs.next_in;
        }
      }
      zs.next_out = out.data();
      zs.avail_out = static_cast<uInt>(out.size());
      int ret = inflate(&zs, Z_BLOCK);
      std::size_t n = out.size() - zs.avail_out;
      if (n > 0 && !sink.put(out.data(), n)) {
        result = {SequentialEnd::Stopped, 0, 0};
        break;
      }
      std::uint64_t bit =
          (stretch + static_cast<std::uint64_t>(zs.next_in - first)) * 8 - (zs.data_type & 7);
      if (ret == Z_STREAM_END) {
        result = {SequentialEnd::StreamEnd, bit, 0};
        break;
      }
      if (ret == Z_DATA_ERROR || ret == Z_MEM_ERROR || ret == Z_NEED_DICT) {
        result = {SequentialEnd::Failed, 0, 1};
        break;
      }
      if (ret == Z_BUF_ERROR && fed_all && zs.avail_out != 0) {
        result = {SequentialEnd::Failed, 0, 2}; // the data ended
        break;
      }
      if ((zs.data_type & 128) != 0 && (zs.data_type & 64) == 0 && bit >= stop_bit) {
        result = {SequentialEnd::Boundary, bit, 0};
        break;
      }
    }
    return result;
  }
};

} // namespace parallel_test

#endif
