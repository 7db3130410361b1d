// Test helper: runs the inflate engine over bytes in memory, in
// DecompressOnly mode with the output "file" being one end of a packet
// socket, so that every piece the output stage hands to its sink arrives
// as one record: the test sees both the bytes and the piece sizes.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "containers/crc32.h"
#include "driver/driver.h"
#include "driver/messages.h"
#include "fileout/file_create.h"
#include "inflate/inflate.h"
#include "output/output_stage.h"
#include "platform/platform.h"

namespace deflate_test {

struct SinkProbe {
  int fds[2] = {-1, -1};
  std::thread reader;
  std::vector<std::uint8_t> bytes;
  std::vector<std::size_t> pieces;

  // Points file_create.output_handle at the socket.
  void open() {
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0)
      throw std::runtime_error("socketpair");
    reader = std::thread([this] {
      std::uint8_t record[65536];
      for (;;) {
        ssize_t n = recv(fds[1], record, sizeof record, 0);
        if (n <= 0)
          break;
        pieces.push_back(static_cast<std::size_t>(n));
        bytes.insert(bytes.end(), record, record + n);
      }
    });
    file_create.output_handle = fds[0];
  }
  // Ends the sink and waits for every record.
  void close() {
    if (fds[0] >= 0) {
      shutdown(fds[0], SHUT_WR);
      reader.join();
      ::close(fds[0]);
      ::close(fds[1]);
      fds[0] = fds[1] = -1;
    }
    file_create.output_handle = -1;
  }
  ~SinkProbe() { close(); }
};

struct DecodeRun {
  int result = -1;     // inflate_stream's result; -1 when the run was stopped
  int exit_status = -1; // status of a fatal stop, -1 when none
  std::vector<std::uint8_t> output; // every byte that reached the sink
  std::vector<std::size_t> pieces;  // the sizes of the pieces
  std::uint16_t fill_after = 0;     // output_fill when inflate_stream returned
  std::uint32_t crc = 0;            // finished CRC after the final flush
  long live_blocks = 0;             // heap blocks still held afterwards
};

// Puts every state the engine and the output stage use back to its start.
inline void reset_engine() {
  platform_reset_for_test();
  messages = MessagesState{};
  inflate_state = InflateState{};
  output_state = OutputState{};
  file_create = FileCreateState{};
  driver.run_mode = DecompressOnly;
}

// Decodes `input` as the whole archive: inflate_stream, then (unless the run
// was stopped) the driver's final flush_output. The output buffer is not a
// heap block, so live_blocks counts only decoding tables.
inline DecodeRun decode(const std::vector<std::uint8_t> &input) {
  static std::uint8_t buffer[output_buffer_size];
  DecodeRun run;
  output_state.output_buffer = buffer;
  output_state.output_fill = 0;
  start_output_crc();
  in_open_memory(input.data(), input.size());
  SinkProbe probe;
  probe.open();
  try {
    run.result = inflate_stream();
    run.fill_after = output_state.output_fill;
    flush_output();
  } catch (const RunExit &stop) {
    run.exit_status = stop.status;
  }
  probe.close();
  run.output = probe.bytes;
  run.pieces = probe.pieces;
  run.crc = output_crc();
  run.live_blocks = platform_fake.live_blocks;
  return run;
}

} // namespace deflate_test
