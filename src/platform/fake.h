// The test fake of the platform layer: captured console output, scripted
// keys and lines, injected allocation and write failures.
//
// It exists only in a build with QUELLBOX_TEST_FAKE defined (the unit tests,
// the fault-injection program, the fuzz targets). In the program itself
// fake_built is false, every use of the fake stands in a discarded
// "if constexpr (fake_built)" branch, and nothing of it is defined or linked.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

// A count that threads may move at once (the heap is used from worker
// threads), and that the fake's reset copies like any field.
struct SharedCount {
  std::atomic<long> value{0};
  SharedCount() = default;
  SharedCount(long v) : value(v) {}
  SharedCount(const SharedCount &other) : value(other.value.load()) {}
  SharedCount &operator=(const SharedCount &other) {
    value = other.value.load();
    return *this;
  }
  operator long() const { return value.load(); }
  long operator++() { return ++value; }
  long operator--() { return --value; }
};

struct PlatformFake {
  // Console: when capture is on, output goes to these strings.
  bool capture = false;
  std::string out;
  std::string err;
  std::string echo; // keys written by con_echo_key

  // Keys and lines served instead of standard input when scripted is on.
  // A key of -1 (or running out) means end of input.
  bool scripted_input = false;
  std::vector<int> keys;
  std::vector<std::string> lines;
  std::size_t next_key = 0;
  std::size_t next_line = 0;

  // heap_alloc fails at the call numbered fail_alloc_at (1 = the next one);
  // 0 means never. fail_alloc_size, when non-zero, fails only requests of
  // that size.
  long fail_alloc_at = 0;
  std::size_t fail_alloc_size = 0;
  SharedCount alloc_calls;
  SharedCount live_blocks; // allocations not yet released

  // file_write stores nothing once this many bytes have been written in all
  // (negative: never).
  long long fail_write_after = -1;
  long long bytes_written = 0;
  // Every file_write reaches the file at once (no write buffer), so a test
  // can read a file back while it is still open. platform_reset_for_test
  // turns it on.
  bool write_through = false;

  // Paths are walked one component at a time, as on a system without a
  // kernel call that walks them without following links (POSIX: openat2).
  bool walk_paths_by_hand = false;

  // file_link_in_place makes no link, as on a file system without hard
  // links (FAT): a hard-link member is copied.
  bool no_hard_links = false;
  // file_link_in_place refuses a source with this many names already, as a
  // file system with that limit does (FileErrorTooManyLinks); 0: the
  // system's own limit.
  unsigned link_limit = 0;
  // POSIX: a hard link is made by its source's name, as where /proc does
  // not show the open descriptors.
  bool links_by_name = false;
};

#ifdef QUELLBOX_TEST_FAKE
inline constexpr bool fake_built = true;
#else
inline constexpr bool fake_built = false;
#endif

extern PlatformFake platform_fake;

// One of the fake's switches; always off where the fake is not built.
inline bool fake_switch(bool PlatformFake::*which) {
  if constexpr (fake_built)
    return platform_fake.*which;
  else
    return false;
}

// Puts the fake and the state of every service back to their start values.
void platform_reset_for_test();

// Fault-injection build only: reads QB_FAIL_ALLOC_AT, QB_FAIL_ALLOC_SIZE and
// QB_FAIL_WRITE_AFTER from the environment into platform_fake.
void platform_load_fault_settings();
