#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "common/local_time.h"
#include "common/messages.h"
#include "fileout/file_create.h"
#include "fileout/prompts.h"
#include "platform/platform.h"
#include "portable.h"
#include "tar/pattern_match.h"
#include "tar/tar_stream.h"

namespace fs = std::filesystem;

namespace {

constexpr std::int32_t feb_1997 = 856137600; // 1997-02-17 00:00:00 UTC

using Bytes = std::vector<std::uint8_t>;

// A ustar header block with a correct unsigned checksum. `size_text`
// overrides the size field's text when given.
Bytes header(const std::string &name, std::uint64_t size, char typeflag = '0',
             std::int32_t mtime = feb_1997, const char *size_text = nullptr) {
  Bytes b(512, 0);
  std::memcpy(b.data(), name.data(), name.size() < 100 ? name.size() : 100);
  std::snprintf(reinterpret_cast<char *>(&b[100]), 8, "%07o", 0644);
  std::snprintf(reinterpret_cast<char *>(&b[108]), 8, "%07o", 0);
  std::snprintf(reinterpret_cast<char *>(&b[116]), 8, "%07o", 0);
  if (size_text != nullptr)
    std::memcpy(&b[124], size_text, std::strlen(size_text) < 12 ? std::strlen(size_text) : 12);
  else
    std::snprintf(reinterpret_cast<char *>(&b[124]), 12, "%011llo",
                  static_cast<unsigned long long>(size));
  std::snprintf(reinterpret_cast<char *>(&b[136]), 12, "%011o", static_cast<unsigned>(mtime));
  b[156] = static_cast<std::uint8_t>(typeflag);
  std::memcpy(&b[257],
              "ustar\0"
              "00",
              8);
  std::memset(&b[148], ' ', 8);
  unsigned sum = 0;
  for (std::uint8_t c : b)
    sum += c;
  std::snprintf(reinterpret_cast<char *>(&b[148]), 8, "%06o", sum);
  return b;
}

std::string content(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    s[i] = static_cast<char>((i * 31 + std::size_t{seed} * 7 + i / 253) & 0xFF);
  return s;
}

struct Tar {
  Bytes bytes;
  Tar &add(const Bytes &block) {
    bytes.insert(bytes.end(), block.begin(), block.end());
    return *this;
  }
  Tar &file(const std::string &name, const std::string &data, std::int32_t mtime = feb_1997) {
    add(header(name, data.size(), '0', mtime));
    return data_blocks(data);
  }
  Tar &data_blocks(const std::string &data) {
    bytes.insert(bytes.end(), data.begin(), data.end());
    bytes.resize((bytes.size() + 511) / 512 * 512, 0);
    return *this;
  }
  Tar &dir(const std::string &name, char typeflag = '5') { return add(header(name, 0, typeflag)); }
  Tar &end() {
    bytes.resize(bytes.size() + 1024, 0);
    return *this;
  }
};

// The parts of a run that the walks use, the test's own.
TarStreamState tar_stream;
FileCreateState file_create;
PromptState prompts;
std::string walk_pattern = "*";
ZoneState zone;

int extract_chunk(const std::uint8_t *chunk, std::uint32_t length) {
  return tar_extract_chunk(TarWalkParts{tar_stream, file_create, prompts, walk_pattern, zone},
                           chunk, length);
}
int list_chunk(const std::uint8_t *chunk, std::uint32_t length) {
  return tar_list_chunk(TarWalkParts{tar_stream, file_create, prompts, walk_pattern, zone}, chunk,
                        length);
}

using Sink = int (*)(const std::uint8_t *, std::uint32_t);

// Hands `bytes` over in chunks of `chunk` bytes, the last one shorter.
void feed(const Bytes &bytes, std::size_t chunk, Sink sink) {
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    std::size_t n = bytes.size() - at < chunk ? bytes.size() - at : chunk;
    // Each chunk in a buffer of its own, so reading past it shows up under
    // the sanitizers.
    Bytes piece(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
    sink(piece.data(), static_cast<std::uint32_t>(n));
  }
}

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class TarStream : public ::testing::Test {
protected:
  void SetUp() override {
    // A test may start afresh inside its body: the directory of the last
    // start is removed first, so none is left behind.
    if (!dir.empty())
      TearDown();
    platform_reset_for_test();
    messages = MessagesState{};
    prompts = PromptState{};
    file_create = FileCreateState{};
    tar_stream = TarStreamState{};
    zone = ZoneState{};
    zone.zone_offset = 18000;
    zone.daylight_flag = 1;
    zone.loaded = true;
    walk_pattern = "*";
    old_dir = fs::current_path();
    char pattern[] = "/tmp/qb-tar-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    fs::current_path(dir);
  }
  void TearDown() override {
    if (file_create.output_handle >= 0)
      file_close(file_create.output_handle);
    file_create.output_handle = -1;
    if (!dir.empty()) {
      fs::current_path(old_dir);
      fs::remove_all(dir);
      dir.clear();
    }
    walk_pattern = "*";
    zone = ZoneState{};
  }
  // Runs `body`, expecting it to end the run with status 2.
  void expect_abort(const std::function<void()> &body) {
    try {
      body();
      ADD_FAILURE() << "the run was not stopped";
    } catch (const RunExit &exit) {
      EXPECT_EQ(exit.status, 2);
    }
  }
  fs::path old_dir;
  fs::path dir;
};

// Members that end inside a chunk, exactly at a chunk's end, span several
// chunks, are empty, and directories of both kinds.
Tar sample_archive() {
  Tar t;
  t.dir("src/")
      .file("first.txt", content(488, 1)) // ends at offset 1000 of the first 2048
      .file("src/main.c", content(1234, 2))
      .file("empty", "")
      .file("verylongname.html", content(5, 3))
      .file("big.bin", content(9000, 4)) // spans chunks of 2048 and 8192
      .file("exact", content(1536, 5))
      .dir("d5")
      .dir("x/", '0')
      .file("last", content(1, 6))
      .end();
  return t;
}

const std::size_t chunkings[] = {2048, 8192, 512, 1024};

TEST_F(TarStream, ListsEveryMemberWhateverTheChunking) {
  Tar t = sample_archive();
  const std::string expected = " <DIR>  16-02-1997 16:00 src\n"
                               "488\t16-02 1997 16:00 first.txt \n"
                               "1234\t16-02 1997 16:00 src/main.c \n"
                               "0\t16-02 1997 16:00 empty \n"
                               "5\t16-02 1997 16:00 verylongname.html [verylong.htm]\n"
                               "9000\t16-02 1997 16:00 big.bin \n"
                               "1536\t16-02 1997 16:00 exact \n"
                               " <DIR>  16-02-1997 16:00 d5\n"
                               " <DIR>  16-02-1997 16:00 x\n"
                               "1\t16-02 1997 16:00 last \n";
  std::string searching;
  for (int i = 0; i < 10; ++i)
    searching += " Searching ...\r";
  for (std::size_t chunk : chunkings) {
    SetUp();
    feed(t.bytes, chunk, list_chunk);
    EXPECT_EQ(platform_fake.out, expected) << "chunks of " << chunk;
    EXPECT_EQ(platform_fake.err, searching);
    EXPECT_EQ(tar_stream.member_pos, -1);
    EXPECT_TRUE(fs::is_empty(dir)) << "listing writes nothing";
    TearDown();
  }
  // The stream cut inside the last block of the archive: a short last chunk.
  SetUp();
  Bytes cut(t.bytes.begin(), t.bytes.end() - 1024 - 300);
  feed(cut, 2048, list_chunk);
  EXPECT_EQ(platform_fake.out, expected);
}

TEST_F(TarStream, ExtractsEveryMemberWhateverTheChunking) {
  Tar t = sample_archive();
  const std::string expected = " Creating directory: src OK   \n"
                               " Extracting first.txt OK   \n"
                               " Extracting src/main.c OK   \n"
                               " Extracting empty OK   \n"
                               " Extracting verylongname.html to verylong.htm OK   \n"
                               " Extracting big.bin OK   \n"
                               " Extracting exact OK   \n"
                               " Creating directory: d5 OK   \n"
                               " Creating directory: x OK   \n"
                               " Extracting last OK   \n";
  for (std::size_t chunk : chunkings) {
    SetUp();
    feed(t.bytes, chunk, extract_chunk);
    tar_extract_finish(tar_stream);
    EXPECT_EQ(platform_fake.out, expected) << "chunks of " << chunk;
    EXPECT_EQ(slurp("first.txt"), content(488, 1));
    EXPECT_EQ(slurp("src/main.c"), content(1234, 2));
    EXPECT_EQ(slurp("empty"), "");
    EXPECT_TRUE(fs::is_regular_file("empty"));
    EXPECT_EQ(slurp("verylong.htm"), content(5, 3));
    EXPECT_EQ(slurp("big.bin"), content(9000, 4));
    EXPECT_EQ(slurp("exact"), content(1536, 5));
    EXPECT_EQ(slurp("last"), content(1, 6));
    EXPECT_TRUE(fs::is_directory("d5"));
    EXPECT_TRUE(fs::is_directory("x"));
    EXPECT_EQ(file_create.output_handle, -1);
    TearDown();
  }
}

TEST_F(TarStream, FilesAreStampedWithTheMemberTime) {
  Tar t;
  t.file("summer", "s", 868000000).file("winter", "w", feb_1997).end();
  feed(t.bytes, 2048, extract_chunk);
  struct Case {
    const char *name;
    int hour, minute, second, day, month;
  } cases[] = {{"summer", 0, 6, 40, 4, 7}, {"winter", 16, 0, 0, 16, 2}};
  for (const auto &c : cases) {
    struct tm fields {};
    fields.tm_year = 97;
    fields.tm_mon = c.month - 1;
    fields.tm_mday = c.day;
    fields.tm_hour = c.hour;
    fields.tm_min = c.minute;
    fields.tm_sec = c.second;
    fields.tm_isdst = -1;
    struct stat st {};
    ASSERT_EQ(stat(c.name, &st), 0);
    EXPECT_EQ(st.st_mtime, mktime(&fields)) << c.name;
  }
}

TEST_F(TarStream, FilesOutsideTheFilespecAreOmitted) {
  walk_pattern = "*.C";
  Tar t;
  t.file("a.txt", content(700, 1)).dir("sub/").file("sub/b.c", content(3, 2)).file("c", "").end();
  feed(t.bytes, 2048, extract_chunk);
  EXPECT_EQ(platform_fake.out, " Omitting a.txt OK   \n"
                               " Creating directory: sub OK   \n"
                               " Extracting sub/b.c OK   \n"
                               " Omitting c OK   \n");
  EXPECT_FALSE(fs::exists("a.txt"));
  EXPECT_FALSE(fs::exists("c"));
  EXPECT_EQ(slurp("sub/b.c"), content(3, 2));

  SetUp();
  walk_pattern = "*.C";
  feed(t.bytes, 2048, list_chunk);
  EXPECT_EQ(platform_fake.out, " <DIR>  16-02-1997 16:00 sub\n"
                               "3\t16-02 1997 16:00 sub/b.c \n");
  EXPECT_EQ(platform_fake.err, std::string(" Searching ...\r") + " Searching ...\r" +
                                   " Searching ...\r" + " Searching ...\r");
}

TEST_F(TarStream, EndBlockEndsOnlyItsChunk) {
  Tar first;
  first.file("a", "aaa")
      .data_blocks(std::string(512, '\0'))
      .add(header("hidden", 0)); // hidden at 1536
  ASSERT_EQ(first.bytes.size(), 2048U);
  Tar second;
  second.file("b", "bb").end();
  Bytes zeros(2048, 0);
  for (Sink sink : {list_chunk, extract_chunk}) {
    SetUp();
    sink(first.bytes.data(), 2048);
    sink(zeros.data(), 2048);
    sink(second.bytes.data(), static_cast<std::uint32_t>(second.bytes.size()));
    EXPECT_EQ(platform_fake.out.find("hidden"), std::string::npos) << platform_fake.out;
    EXPECT_NE(platform_fake.out.find(" b "), std::string::npos) << platform_fake.out;
    TearDown();
  }
}

TEST_F(TarStream, ZeroLengthChunkChangesNothing) {
  Tar t;
  t.file("a", content(3000, 1)).end();
  extract_chunk(t.bytes.data(), 2048);
  std::int64_t pos = tar_stream.member_pos;
  std::string out = platform_fake.out;
  extract_chunk(t.bytes.data() + 2048, 0);
  EXPECT_EQ(tar_stream.member_pos, pos);
  EXPECT_EQ(platform_fake.out, out);
  extract_chunk(t.bytes.data() + 2048, static_cast<std::uint32_t>(t.bytes.size() - 2048));
  EXPECT_EQ(slurp("a"), content(3000, 1));
}

TEST_F(TarStream, MemberEndingInAShortLastChunkStopsTheWalkThere) {
  // A plain tar cut at 700 bytes whose first member ends at 612. The bytes
  // after the chunk hold a header that must never be read.
  Bytes buffer(8192, 0);
  Bytes first = header("first", 100);
  std::copy(first.begin(), first.end(), buffer.begin());
  std::memset(&buffer[512], 'd', 100);
  Bytes ghost = header("ghost", 0);
  std::copy(ghost.begin(), ghost.end(), buffer.begin() + 1024);
  for (Sink sink : {list_chunk, extract_chunk}) {
    SetUp();
    sink(buffer.data(), 700);
    EXPECT_EQ(platform_fake.out.find("ghost"), std::string::npos) << platform_fake.out;
    EXPECT_NE(platform_fake.out.find("first"), std::string::npos);
    EXPECT_EQ(tar_stream.member_pos, -1);
    TearDown();
  }
}

TEST_F(TarStream, TruncatedArchiveIsAnError) {
  Tar t;
  t.file("a", content(5000, 1)).end();
  feed(Bytes(t.bytes.begin(), t.bytes.begin() + 2048), 2048, extract_chunk);
  expect_abort([] { tar_extract_finish(tar_stream); });
  EXPECT_EQ(platform_fake.out, " Extracting a \nquellbox: error - unexpected end of file."
                               "\nquellbox: error - aborted, file may be corrupt."
                               "\nquellbox: found 2 errors\n");
  EXPECT_EQ(slurp("a"), content(1536, 1)); // what had arrived

  // A header as the last block, its data missing altogether.
  SetUp();
  Tar header_only;
  header_only.file("done", "x").add(header("b", 10));
  feed(header_only.bytes, 8192, extract_chunk);
  expect_abort([] { tar_extract_finish(tar_stream); });

  // The data complete but its padding missing is no truncation; neither is
  // an archive without end blocks.
  SetUp();
  Tar unpadded;
  unpadded.file("c", content(100, 2));
  unpadded.bytes.resize(612);
  feed(unpadded.bytes, 8192, extract_chunk);
  tar_extract_finish(tar_stream);
  EXPECT_EQ(slurp("c"), content(100, 2));
  EXPECT_EQ(messages.error_count, 0);
}

TEST_F(TarStream, SizesBeyondThirtyTwoBits) {
  const std::uint64_t five_gib = 5ULL << 30;
  Bytes base256 = header("b256", 0, '0', feb_1997);
  // 8 GiB + 3 in the base-256 form, checksum fixed up afterwards.
  std::memset(&base256[124], 0, 12);
  base256[124] = 0x80;
  base256[124 + 7] = 0x02;
  base256[124 + 11] = 0x03;
  std::memset(&base256[148], ' ', 8);
  unsigned sum = 0;
  for (std::uint8_t c : base256)
    sum += c;
  std::snprintf(reinterpret_cast<char *>(&base256[148]), 8, "%06o", sum);

  using Case = std::pair<Bytes, std::uint64_t>;
  for (const auto &[block, size] :
       {Case{header("huge", five_gib), five_gib}, Case{base256, (8ULL << 30) + 3}}) {
    SetUp();
    Tar t;
    t.add(block).add(header("inside", 0)); // data that looks like a header
    feed(t.bytes, 2048, list_chunk);
    std::string name = size == five_gib ? "huge" : "b256";
    EXPECT_EQ(platform_fake.out, std::to_string(size) + "\t16-02 1997 16:00 " + name + " \n");
    EXPECT_EQ(tar_stream.member_size, size);
    EXPECT_EQ(tar_stream.member_pos, 512);
    TearDown();
  }
  // The same passed over while extracting under a filespec that leaves it out.
  SetUp();
  walk_pattern = "none";
  Tar t;
  t.add(header("huge", five_gib)).add(header("inside", 0));
  feed(t.bytes, 8192, extract_chunk);
  EXPECT_EQ(platform_fake.out, " Omitting huge ");
  expect_abort([] { tar_extract_finish(tar_stream); });
}

TEST_F(TarStream, SizeWithoutValueKeepsThePreviousOne) {
  Tar t;
  t.file("a", "abc").add(header("b", 0, '0', feb_1997, "")).data_blocks("xyz").end();
  feed(t.bytes, 2048, list_chunk);
  EXPECT_EQ(platform_fake.out, "3\t16-02 1997 16:00 a \n3\t16-02 1997 16:00 b \n");
}

TEST_F(TarStream, DamagedHeaderIsSkippedOrTaken) {
  Bytes damaged = header("damaged", 0);
  damaged[0] = 'D'; // checksum no longer matches
  Tar t;
  t.file("a", "1").add(damaged).file("b", "2").end();
  struct Case {
    std::vector<int> keys;
    bool damaged_listed;
  } cases[] = {{{'y'}, false}, {{'n'}, true}, {{'a'}, false}, {{13}, false}};
  for (const auto &c : cases) {
    SetUp();
    platform_fake.keys = c.keys;
    feed(t.bytes, 2048, list_chunk);
    EXPECT_EQ(platform_fake.out.find("Damaged") != std::string::npos, c.damaged_listed);
    EXPECT_NE(platform_fake.out.find("1\t16-02 1997 16:00 b \n"), std::string::npos);
    EXPECT_NE(platform_fake.out.find("possibly invalid tar archive"), std::string::npos);
    TearDown();
  }
  SetUp();
  platform_fake.keys = {'q'};
  expect_abort([&] { feed(t.bytes, 2048, extract_chunk); });
  EXPECT_EQ(slurp("a"), "1");
  EXPECT_FALSE(fs::exists("b"));
}

TEST_F(TarStream, FailedWriteStopsTheRun) {
  platform_fake.fail_write_after = 100;
  Tar t;
  t.file("a", content(1000, 1)).end();
  expect_abort([&] { feed(t.bytes, 2048, extract_chunk); });
  EXPECT_EQ(platform_fake.out, " Extracting a \nquellbox: error - can't write file, disk full?"
                               "\nquellbox: error - aborted, file may be corrupt."
                               "\nquellbox: found 2 errors\n");
}

// ---------------------------------------------------------------- modern members

void fix_checksum(Bytes &b) {
  std::memset(&b[148], ' ', 8);
  unsigned sum = 0;
  for (std::uint8_t c : b)
    sum += c;
  std::snprintf(reinterpret_cast<char *>(&b[148]), 8, "%06o", sum);
}

// A header with its ustar prefix field set.
Bytes prefixed(const std::string &prefix, const std::string &name, std::uint64_t size) {
  Bytes b = header(name, size);
  std::memcpy(&b[345], prefix.data(), prefix.size());
  fix_checksum(b);
  return b;
}

Bytes with_link(Bytes b, const std::string &link) {
  std::memcpy(&b[157], link.data(), link.size() < 100 ? link.size() : 100);
  fix_checksum(b);
  return b;
}

std::string pax_record(const std::string &key, const std::string &value) {
  std::string body = " " + key + "=" + value + "\n";
  std::size_t length = body.size() + 1;
  while (std::to_string(length).size() + body.size() != length)
    ++length;
  return std::to_string(length) + body;
}

// A metadata member: its header and its data.
Tar &meta(Tar &t, char typeflag, const std::string &data) {
  t.add(header(typeflag == 'x' ? "./PaxHeaders/x" : "././@LongLink", data.size(), typeflag));
  return t.data_blocks(data);
}

struct Segment {
  std::uint64_t offset, length;
};

// The real contents of a sparse file and the bytes the archive holds.
std::string sparse_real(std::uint64_t real_size, const std::vector<Segment> &segments) {
  std::string real(static_cast<std::size_t>(real_size), '\0');
  for (std::size_t i = 0; i < segments.size(); ++i)
    for (std::uint64_t j = 0; j < segments[i].length; ++j)
      real[static_cast<std::size_t>(segments[i].offset + j)] =
          static_cast<char>('A' + (i + j) % 26);
  return real;
}
// The same stored bytes without building the real file, which may be huge.
std::string segment_bytes(const std::vector<Segment> &segments) {
  std::string stored;
  for (std::size_t i = 0; i < segments.size(); ++i)
    for (std::uint64_t j = 0; j < segments[i].length; ++j)
      stored.push_back(static_cast<char>('A' + (i + j) % 26));
  return stored;
}
std::string sparse_stored(const std::string &real, const std::vector<Segment> &segments) {
  std::string stored;
  for (const Segment &seg : segments)
    stored +=
        real.substr(static_cast<std::size_t>(seg.offset), static_cast<std::size_t>(seg.length));
  return stored;
}
// Overlapping segments of a small file hold what the real file holds there.
std::string stored_bytes(std::uint64_t real_size, const std::vector<Segment> &segments) {
  if (real_size > (std::uint64_t{64} << 20))
    return segment_bytes(segments);
  return sparse_stored(sparse_real(real_size, segments), segments);
}

void put_number(Bytes &b, std::size_t at, std::uint64_t value) {
  std::snprintf(reinterpret_cast<char *>(&b[at]), 12, "%011llo",
                static_cast<unsigned long long>(value));
}

// An old GNU sparse member: header, extension blocks when more than four
// segments, then the stored data.
Tar &old_gnu_sparse(Tar &t, const std::string &name, std::uint64_t real_size,
                    const std::vector<Segment> &segments) {
  std::string stored = stored_bytes(real_size, segments);
  Bytes h = header(name, stored.size(), 'S');
  std::memcpy(&h[257], "ustar  \0", 8);
  for (std::size_t i = 0; i < segments.size() && i < 4; ++i) {
    put_number(h, 386 + i * 24, segments[i].offset);
    put_number(h, 398 + i * 24, segments[i].length);
  }
  h[482] = segments.size() > 4 ? 1 : 0;
  put_number(h, 483, real_size);
  fix_checksum(h);
  t.add(h);
  for (std::size_t first = 4; first < segments.size(); first += 21) {
    Bytes ext(512, 0);
    for (std::size_t i = first; i < segments.size() && i < first + 21; ++i) {
      put_number(ext, (i - first) * 24, segments[i].offset);
      put_number(ext, (i - first) * 24 + 12, segments[i].length);
    }
    ext[504] = first + 21 < segments.size() ? 1 : 0;
    t.add(ext);
  }
  return t.data_blocks(stored);
}

enum class PaxSparse { V00, V01, V10 };

Tar &pax_sparse(Tar &t, PaxSparse version, const std::string &name, std::uint64_t real_size,
                const std::vector<Segment> &segments) {
  std::string stored = stored_bytes(real_size, segments);
  std::string records;
  std::string member = name;
  if (version == PaxSparse::V00) {
    records = pax_record("GNU.sparse.size", std::to_string(real_size)) +
              pax_record("GNU.sparse.numblocks", std::to_string(segments.size()));
    for (const Segment &seg : segments)
      records += pax_record("GNU.sparse.offset", std::to_string(seg.offset)) +
                 pax_record("GNU.sparse.numbytes", std::to_string(seg.length));
  } else if (version == PaxSparse::V01) {
    std::string map;
    for (const Segment &seg : segments)
      map +=
          (map.empty() ? "" : ",") + std::to_string(seg.offset) + "," + std::to_string(seg.length);
    records = pax_record("GNU.sparse.size", std::to_string(real_size)) +
              pax_record("GNU.sparse.name", name) + pax_record("GNU.sparse.map", map);
    member = "./GNUSparseFile.1/" + name;
  } else {
    records = pax_record("GNU.sparse.major", "1") + pax_record("GNU.sparse.minor", "0") +
              pax_record("GNU.sparse.name", name) +
              pax_record("GNU.sparse.realsize", std::to_string(real_size));
    std::string map = std::to_string(segments.size()) + "\n";
    for (const Segment &seg : segments)
      map += std::to_string(seg.offset) + "\n" + std::to_string(seg.length) + "\n";
    map.resize((map.size() + 511) / 512 * 512, '\0');
    stored = map + stored;
    member = "./GNUSparseFile.1/" + name;
  }
  meta(t, 'x', records);
  t.add(header(member, stored.size()));
  return t.data_blocks(stored);
}

TEST_F(TarStream, MetadataMembersNameTheMemberAfterThem) {
  const std::string long_name = std::string(120, 'a') + "/" + std::string(90, 'b') + ".txt";
  const std::string long_dos = "aaaaaaaa/bbbbbbbb.txt";
  const std::string pax_name = "pax/" + std::string(150, 'p');
  const std::string pax_dos = "pax/pppppppp";
  Tar t;
  meta(t, 'L', long_name + std::string(1, '\0')).file("cut-name", content(700, 1));
  // A pax size overrides the header's: the data is 600 bytes, the field says 5.
  meta(t, 'x',
       pax_record("mtime", "856137600.5") + pax_record("path", pax_name) +
           pax_record("size", "600"));
  t.add(header("pax-cut", 5)).data_blocks(content(600, 2));
  // A global header changes no member.
  meta(t, 'g', pax_record("path", "global-name") + pax_record("comment", "x"));
  t.add(prefixed("some/dir", "in-prefix.c", 3)).data_blocks("abc");
  // A malformed record is passed over; the good one before it still counts.
  meta(t, 'x', pax_record("path", "after-bad") + "99 path=evil\n");
  t.file("bad-pax", "zz");
  meta(t, 'L', std::string(200, 'd') + std::string("/\0", 2)).dir("cut-dir/", '5');
  t.file("last", "L").end();

  const std::string listing = "700\t16-02 1997 16:00 " + long_name + " [" + long_dos + "]\n" +
                              "600\t16-02 1997 16:00 " + pax_name + " [" + pax_dos + "]\n" +
                              "3\t16-02 1997 16:00 some/dir/in-prefix.c [some/dir/in-prefi.c]\n" +
                              "2\t16-02 1997 16:00 after-bad [after-ba]\n" +
                              " <DIR>  16-02-1997 16:00 " + std::string(200, 'd') + "\n" +
                              "1\t16-02 1997 16:00 last \n";
  for (std::size_t chunk : chunkings) {
    SetUp();
    feed(t.bytes, chunk, list_chunk);
    EXPECT_EQ(platform_fake.out, listing) << "chunks of " << chunk;
    std::string searching;
    for (int i = 0; i < 6; ++i)
      searching += " Searching ...\r";
    EXPECT_EQ(platform_fake.err, searching);
    TearDown();

    SetUp();
    feed(t.bytes, chunk, extract_chunk);
    tar_extract_finish(tar_stream);
    EXPECT_EQ(slurp(long_dos), content(700, 1)) << "chunks of " << chunk;
    EXPECT_EQ(slurp(pax_dos), content(600, 2));
    EXPECT_EQ(slurp("some/dir/in-prefi.c"), "abc");
    EXPECT_EQ(slurp("after-ba"), "zz");
    EXPECT_TRUE(fs::is_directory("dddddddd"));
    EXPECT_EQ(slurp("last"), "L");
    // Nothing under the metadata members' own names.
    for (const char *name :
         {"@LongLin", "LongLink", "PaxHeade", "global-n", "cut-name", "pax-cut", "cut-dir", "evil"})
      EXPECT_FALSE(fs::exists(name)) << name;
    EXPECT_EQ(platform_fake.out.find("LongLink"), std::string::npos);
    EXPECT_EQ(platform_fake.out.find("PaxHeaders"), std::string::npos);
    EXPECT_EQ(messages.error_count, 0);
    TearDown();
  }
}

// Links, devices, FIFOs and directories carry no data, whatever their size
// field says: the member after each comes out whole. A hard link in a pax
// archive may carry its file's data, and a GNU dump directory ('D') its
// listing.
TEST_F(TarStream, HeaderOnlyKindsReadNoData) {
  const std::string after = content(700, 4);
  struct Case {
    const char *what;
    std::function<void(Tar &)> build;
    std::string line;    // the member's listing line
    std::string made;    // the file made for it ("" for none), with
    std::string holding; // these contents
  } cases[] = {
      {"hard link", [](Tar &t) { t.add(with_link(header("kind1", 600, '1'), "nowhere")); },
       "0\t16-02 1997 16:00 kind1 \n", "kind1", ""},
      {"symbolic link", [](Tar &t) { t.add(with_link(header("kind2", 600, '2'), "target")); },
       "0\t16-02 1997 16:00 kind2 \n", "kind2", ""},
      {"character device", [](Tar &t) { t.add(header("kind3", 600, '3')); },
       "0\t16-02 1997 16:00 kind3 \n", "kind3", ""},
      {"block device", [](Tar &t) { t.add(header("kind4", 600, '4')); },
       "0\t16-02 1997 16:00 kind4 \n", "kind4", ""},
      {"directory", [](Tar &t) { t.add(header("kind5", 600, '5')); },
       " <DIR>  16-02-1997 16:00 kind5\n", "", ""},
      {"fifo", [](Tar &t) { t.add(header("kind6", 600, '6')); }, "0\t16-02 1997 16:00 kind6 \n",
       "kind6", ""},
      {"symbolic link with a pax size",
       [](Tar &t) {
         meta(t, 'x', pax_record("size", "600"));
         t.add(with_link(header("paxsym", 0, '2'), "target"));
       },
       "0\t16-02 1997 16:00 paxsym \n", "paxsym", ""},
      {"symbolic link with sparse records",
       [](Tar &t) {
         meta(t, 'x', pax_record("GNU.sparse.size", "1000000") + pax_record("GNU.sparse.map", ""));
         t.add(with_link(header("sparsym", 0, '2'), "target"));
       },
       "0\t16-02 1997 16:00 sparsym \n", "sparsym", ""},
      {"hard link in a pax archive, with data",
       [](Tar &t) {
         meta(t, 'x', pax_record("mtime", "856137600"));
         t.add(with_link(header("paxlink", 5, '1'), "nowhere")).data_blocks("DATA!");
       },
       "5\t16-02 1997 16:00 paxlink \n", "paxlink", "DATA!"},
      {"hard link after a pax global header, its size in a record",
       [](Tar &t) {
         meta(t, 'g', pax_record("comment", "pax archive"));
         meta(t, 'x', pax_record("size", "5"));
         t.add(with_link(header("paxlink", 0, '1'), "nowhere")).data_blocks("DATA!");
       },
       "5\t16-02 1997 16:00 paxlink \n", "paxlink", "DATA!"},
      {"GNU dump directory",
       [](Tar &t) { t.add(header("dump/", 600, 'D')).data_blocks(std::string(600, 'N')); },
       " <DIR>  16-02-1997 16:00 dump\n", "", ""},
  };
  for (const auto &c : cases) {
    Tar t;
    c.build(t);
    t.file("after", after).end();
    for (std::size_t chunk : chunkings) {
      SetUp();
      feed(t.bytes, chunk, list_chunk);
      EXPECT_EQ(platform_fake.out, c.line + "700\t16-02 1997 16:00 after \n")
          << c.what << ", chunks of " << chunk;
      TearDown();
      SetUp();
      feed(t.bytes, chunk, extract_chunk);
      tar_extract_finish(tar_stream);
      EXPECT_EQ(slurp("after"), after) << c.what << ", chunks of " << chunk;
      if (!c.made.empty()) {
        EXPECT_EQ(slurp(c.made), c.holding) << c.what;
      }
      EXPECT_EQ(messages.error_count, 0) << c.what;
      TearDown();
    }
  }
}

// A damaged block that is passed over sets no base-256 size for a later
// header whose size field holds no digits; its octal digits, which are read
// from every block before the checksum test, do.
TEST_F(TarStream, PassedOverBlockSetsNoBase256Size) {
  Bytes base256 = header("damaged", 0);
  std::memset(&base256[124], 0, 12);
  base256[124] = 0x80;
  base256[124 + 10] = 0x03; // 768
  Bytes octal = header("damaged", 5);
  base256[148] = octal[148] = '7'; // checksum no longer matches
  for (const auto &[block, size] :
       {std::pair<Bytes, int>{base256, 3}, std::pair<Bytes, int>{octal, 5}}) {
    SetUp();
    prompts.bad_header_answer = 'a';
    Tar t;
    t.file("a", "abc").add(block).add(header("b", 0, '0', feb_1997, "")).data_blocks("xyzuv");
    t.end();
    feed(t.bytes, 2048, list_chunk);
    EXPECT_EQ(platform_fake.out,
              "3\t16-02 1997 16:00 a \n" + std::to_string(size) + "\t16-02 1997 16:00 b \n");
    TearDown();
  }
}

TEST_F(TarStream, SparseMembersAreWrittenAtTheirRealSize) {
  // Seven segments: the old GNU header holds four, an extension block the
  // rest. The last segment is empty and marks the real end, as GNU tar writes.
  const std::vector<Segment> many = {{0, 100},     {4096, 512}, {9000, 1}, {20000, 3000},
                                     {30000, 700}, {40000, 10}, {50000, 0}};
  const std::vector<Segment> tail = {{1000, 600}, {5000, 0}}; // ends with a hole
  // 30 segments: two extension blocks.
  std::vector<Segment> lots;
  for (std::uint64_t i = 0; i < 30; ++i)
    lots.push_back({i * 1000 + 17, 5 + i});
  struct Case {
    const char *what;
    std::function<void(Tar &, const std::string &, std::uint64_t, const std::vector<Segment> &)>
        add;
  } cases[] = {
      {"old gnu", [](Tar &t, const std::string &n, std::uint64_t r,
                     const std::vector<Segment> &s) { old_gnu_sparse(t, n, r, s); }},
      {"pax 0.0", [](Tar &t, const std::string &n, std::uint64_t r,
                     const std::vector<Segment> &s) { pax_sparse(t, PaxSparse::V00, n, r, s); }},
      {"pax 0.1", [](Tar &t, const std::string &n, std::uint64_t r,
                     const std::vector<Segment> &s) { pax_sparse(t, PaxSparse::V01, n, r, s); }},
      {"pax 1.0", [](Tar &t, const std::string &n, std::uint64_t r,
                     const std::vector<Segment> &s) { pax_sparse(t, PaxSparse::V10, n, r, s); }},
  };
  for (const auto &c : cases) {
    Tar t;
    c.add(t, "many.bin", 50000, many);
    c.add(t, "tail.bin", 5000, tail);
    c.add(t, "lots.bin", 40000, lots);
    c.add(t, "holes", 3000, {{3000, 0}}); // all hole: one empty segment at the end
    c.add(t, "nomap", 700, {});
    t.file("after", content(1000, 9)).end();
    for (std::size_t chunk : chunkings) {
      SetUp();
      feed(t.bytes, chunk, list_chunk);
      EXPECT_EQ(platform_fake.out, "50000\t16-02 1997 16:00 many.bin \n"
                                   "5000\t16-02 1997 16:00 tail.bin \n"
                                   "40000\t16-02 1997 16:00 lots.bin \n"
                                   "3000\t16-02 1997 16:00 holes \n"
                                   "700\t16-02 1997 16:00 nomap \n"
                                   "1000\t16-02 1997 16:00 after \n")
          << c.what << ", chunks of " << chunk;
      TearDown();

      SetUp();
      feed(t.bytes, chunk, extract_chunk);
      tar_extract_finish(tar_stream);
      EXPECT_EQ(platform_fake.out, " Extracting many.bin OK   \n Extracting tail.bin OK   \n"
                                   " Extracting lots.bin OK   \n Extracting holes OK   \n"
                                   " Extracting nomap OK   \n"
                                   " Extracting after OK   \n")
          << c.what << ", chunks of " << chunk;
      EXPECT_TRUE(slurp("many.bin") == sparse_real(50000, many))
          << c.what << ", chunks of " << chunk;
      EXPECT_TRUE(slurp("tail.bin") == sparse_real(5000, tail)) << c.what;
      EXPECT_TRUE(slurp("lots.bin") == sparse_real(40000, lots)) << c.what;
      EXPECT_TRUE(slurp("holes") == std::string(3000, '\0')) << c.what;
      EXPECT_EQ(slurp("after"), content(1000, 9)) << c.what;
      TearDown();
    }
  }
}

TEST_F(TarStream, SparseMapThatCannotBeFollowedLeavesTheDataAsStored) {
  // Overlapping segments in an old GNU header and a 1.0 map of letters: the
  // member is written as the archive holds it, and the walk stays in step.
  Tar t;
  old_gnu_sparse(t, "overlap", 1000, {{0, 100}, {50, 100}});
  meta(t, 'x',
       pax_record("GNU.sparse.major", "1") + pax_record("GNU.sparse.minor", "0") +
           pax_record("GNU.sparse.realsize", "9999"));
  std::string bad_map = "2\nzz\n";
  bad_map.resize(512, '\0');
  t.add(header("badmap", 512 + 5)).data_blocks(bad_map + "hello");
  t.file("after", "ok").end();
  std::string stored =
      sparse_stored(sparse_real(1000, {{0, 100}, {50, 100}}), {{0, 100}, {50, 100}});
  for (std::size_t chunk : chunkings) {
    SetUp();
    feed(t.bytes, chunk, list_chunk);
    EXPECT_EQ(platform_fake.out, "200\t16-02 1997 16:00 overlap \n"
                                 "5\t16-02 1997 16:00 badmap \n"
                                 "2\t16-02 1997 16:00 after \n");
    TearDown();
    SetUp();
    feed(t.bytes, chunk, extract_chunk);
    EXPECT_EQ(slurp("overlap"), stored);
    EXPECT_EQ(slurp("badmap"), "hello");
    EXPECT_EQ(slurp("after"), "ok");
    TearDown();
  }
}

TEST_F(TarStream, SparseMemberThatCannotBeWrittenStopsTheRun) {
  // Holes take no room: the disk fills inside the data before a hole (the
  // hole hands the buffered data over first) and inside the data after it,
  // before the hole at the end.
  for (long long room : {50LL, 150LL}) {
    SetUp();
    Tar t;
    old_gnu_sparse(t, "holes.img", 400000, {{0, 100}, {200000, 100}});
    t.file("after", "x").end();
    platform_fake.fail_write_after = room;
    expect_abort([&] { feed(t.bytes, 2048, extract_chunk); });
    EXPECT_EQ(platform_fake.out,
              " Extracting holes.img \nquellbox: error - can't write file, disk full?"
              "\nquellbox: error - aborted, file may be corrupt."
              "\nquellbox: found 2 errors\n")
        << room;
  }
}

// A sparse file takes on disk what its data takes, however large its real
// size: the holes are passed over, not written.
TEST_F(TarStream, SparseHolesTakeNoRoom) {
  const std::uint64_t real_size = (3ULL << 30) + 5; // 3 GiB and a hole at the end
  const std::vector<Segment> segments = {{1 << 20, 100}, {2ULL << 30, 5000}, {(3ULL << 30) - 3, 7}};
  for (auto version : {PaxSparse::V00, PaxSparse::V10}) {
    SetUp();
    Tar t;
    pax_sparse(t, version, "big.img", real_size, segments);
    old_gnu_sparse(t, "gnu.img", real_size, segments);
    t.file("after", "x").end();
    feed(t.bytes, 8192, extract_chunk);
    tar_extract_finish(tar_stream);
    EXPECT_EQ(messages.error_count, 0);
    for (const char *name : {"big.img", "gnu.img"}) {
      EXPECT_EQ(fs::file_size(name), real_size) << name;
      std::ifstream in(name, std::ios::binary);
      for (std::size_t i = 0; i < segments.size(); ++i) {
        // Each segment holds its bytes, with zero bytes on either side (the
        // last one ends 7 bytes before the end, so one byte of the end hole).
        std::string got(static_cast<std::size_t>(segments[i].length) + 2, 'x');
        in.seekg(static_cast<std::streamoff>(segments[i].offset - 1));
        in.read(got.data(), static_cast<std::streamsize>(got.size()));
        std::string want(got.size(), '\0');
        for (std::size_t j = 0; j < segments[i].length; ++j)
          want[j + 1] = static_cast<char>('A' + (i + j) % 26);
        EXPECT_TRUE(got == want) << name << " segment " << i;
      }
#ifndef _WIN32
      struct stat info {};
      ASSERT_EQ(stat(name, &info), 0);
      EXPECT_LT(static_cast<long long>(info.st_blocks) * 512, 1LL << 20) << name;
#endif
    }
    EXPECT_EQ(slurp("after"), "x");
    TearDown();
  }
}

TEST_F(TarStream, ArchiveEndingInsideSparseExtensionBlocksIsAnError) {
  Tar t;
  old_gnu_sparse(t, "cut", 50000, {{0, 1}, {10, 1}, {20, 1}, {30, 1}, {40, 1}, {50, 1}});
  Bytes cut(t.bytes.begin(), t.bytes.begin() + 512); // the header alone
  feed(cut, 2048, extract_chunk);
  expect_abort([] { tar_extract_finish(tar_stream); });
  EXPECT_NE(platform_fake.out.find("unexpected end of file."), std::string::npos);
}

TEST_F(TarStream, HardLinksCopyAFileMadeInThisRun) {
  const std::string data = content(200000, 3); // more than one copy piece
  struct Case {
    const char *what;
    std::function<void(Tar &)> build;
    std::string filespec;
    std::vector<int> keys;
    std::vector<std::string> lines;
    std::string link_file; // where the link lands
    std::string expected;  // its contents
  } cases[] = {
      {"target made earlier",
       [&](Tar &t) {
         t.file("dir/target.dat", data)
             .add(with_link(header("link.dat", 0, '1'), "dir/target.dat"));
       },
       "*",
       {},
       {},
       "link.dat",
       data},
      {"long link name from a K member",
       [&](Tar &t) {
         std::string target = std::string(130, 't') + "/f";
         meta(t, 'L', target + std::string(1, '\0'));
         t.file("cut-target", data);
         meta(t, 'K', target + std::string(1, '\0'));
         t.add(with_link(header("klink", 0, '1'), "cut"));
       },
       "*",
       {},
       {},
       "klink",
       data},
      {"target left out by the filespec",
       [&](Tar &t) {
         t.file("target.dat", data).add(with_link(header("link.dat", 0, '1'), "target.dat"));
       },
       "link*",
       {},
       {},
       "link.dat",
       ""},
      {"target not in the archive",
       [&](Tar &t) { t.add(with_link(header("link.dat", 0, '1'), "elsewhere")); },
       "*",
       {},
       {},
       "link.dat",
       ""},
      {"target's file written over by another member",
       [&](Tar &t) {
         t.file("longfilename1.txt", data).file("longfilename2.txt", "other");
         t.add(with_link(header("link.dat", 0, '1'), "longfilename1.txt"));
       },
       "*",
       {'y'},
       {},
       "link.dat",
       ""},
      {"target's name kept by the user",
       [&](Tar &t) {
         t.file("longfilename1.txt", data).file("longfilename2.txt", "other");
         t.add(with_link(header("link.dat", 0, '1'), "longfilename1.txt"));
       },
       "*",
       {'n'},
       {},
       "link.dat",
       data},
      {"target renamed by the user",
       [&](Tar &t) {
         t.file("longfilename1.txt", "first").file("longfilename2.txt", data);
         t.add(with_link(header("link.dat", 0, '1'), "longfilename2.txt"));
       },
       "*",
       {'r'},
       {"second.txt"},
       "link.dat",
       data},
      {"link mapped onto its own target's name",
       [&](Tar &t) {
         t.file("verylongname1", data)
             .add(with_link(header("verylongname2", 0, '1'), "verylongname1"));
       },
       "*",
       {'y'},
       {},
       "verylong",
       data},
      {"symbolic link stays empty",
       [&](Tar &t) {
         t.file("target.dat", data).add(with_link(header("sym.dat", 0, '2'), "target.dat"));
       },
       "*",
       {},
       {},
       "sym.dat",
       ""},
      {"link to a link",
       [&](Tar &t) {
         t.file("a", data)
             .add(with_link(header("b", 0, '1'), "a"))
             .add(with_link(header("c", 0, '1'), "b"));
       },
       "*",
       {},
       {},
       "c",
       data},
  };
  for (const auto &c : cases) {
    SetUp();
    walk_pattern = c.filespec;
    platform_fake.keys = c.keys;
    platform_fake.lines = c.lines;
    Tar t;
    c.build(t);
    t.end();
    feed(t.bytes, 2048, extract_chunk);
    tar_extract_finish(tar_stream);
    EXPECT_TRUE(fs::is_regular_file(c.link_file)) << c.what << "\n" << platform_fake.out;
    EXPECT_TRUE(slurp(c.link_file) == c.expected)
        << c.what << ": " << slurp(c.link_file).size() << " bytes";
    EXPECT_EQ(messages.error_count, 0) << c.what;
    TearDown();
  }
  // The listing shows a hard link as the archive holds it.
  SetUp();
  Tar t;
  t.file("target.dat", "12345").add(with_link(header("link.dat", 0, '1'), "target.dat")).end();
  feed(t.bytes, 2048, list_chunk);
  EXPECT_EQ(platform_fake.out, "5\t16-02 1997 16:00 target.dat \n0\t16-02 1997 16:00 link.dat \n");
}

TEST_F(TarStream, HardLinkCopyThatCannotBeWrittenStopsTheRun) {
  platform_fake.no_hard_links = true; // the link is a copy, as on FAT
  Tar t;
  t.file("target.dat", content(5000, 1))
      .add(with_link(header("link.dat", 0, '1'), "target.dat"))
      .end();
  platform_fake.fail_write_after = 7000;
  expect_abort([&] { feed(t.bytes, 8192, extract_chunk); });
  EXPECT_NE(platform_fake.out.find(
                " Extracting link.dat \nquellbox: error - can't write file, disk full?"),
            std::string::npos)
      << platform_fake.out;
}

// How a file system makes a link member: a hard link through the open
// source, one made by the source's name, or none (a copy).
struct LinkWay {
  const char *what;
  bool by_name;
  bool none;
};
const LinkWay link_ways[] = {
    {"linked", false, false}, {"linked by name", true, false}, {"copied", false, true}};

bool same_file(const std::string &a, const std::string &b) {
  FileIdentity x, y;
  return file_name_identity(a.c_str(), &x) && file_name_identity(b.c_str(), &y) && x == y;
}

TEST_F(TarStream, HardLinksAreNamesOfTheFileMadeInThisRun) {
  const std::string data = content(150000, 4);
  for (const LinkWay &way : link_ways) {
    SetUp();
    platform_fake.links_by_name = way.by_name;
    platform_fake.no_hard_links = way.none;
    Tar t;
    t.file("dir/target.dat", data);
    t.add(with_link(header("link.dat", 0, '1'), "dir/target.dat"));
    t.add(with_link(header("sub/chain.dat", 0, '1'), "link.dat")); // a link to a link
    t.file("dir/target.dat", "newer").end(); // written over: its old names keep the data
    prompts.overwrite_answer = 'a';
    feed(t.bytes, 2048, extract_chunk);
    tar_extract_finish(tar_stream);
    EXPECT_EQ(messages.error_count, 0) << way.what << "\n" << platform_fake.out;
    EXPECT_TRUE(slurp("link.dat") == data) << way.what;
    EXPECT_TRUE(slurp("sub/chain.dat") == data) << way.what;
    EXPECT_EQ(slurp("dir/target.dat"), "newer") << way.what;
    EXPECT_EQ(same_file("link.dat", "sub/chain.dat"), !way.none) << way.what;
    EXPECT_FALSE(same_file("link.dat", "dir/target.dat")) << way.what;
    // Nothing but the members' names is left.
    std::vector<std::string> names;
    for (const auto &entry : fs::recursive_directory_iterator("."))
      if (entry.is_regular_file())
        names.push_back(entry.path().lexically_relative(".").generic_string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"dir/target.dat", "link.dat", "sub/chain.dat"}))
        << way.what;
  }
}

// Whether the system gives a file's generation, which tells a file made
// anew on a removed file's number from the removed one.
bool system_tells_reused_numbers() {
  int handle = file_create_exclusive("identity.probe");
  if (handle < 0)
    return false;
  FileIdentity identity;
  bool known = file_identity(handle, &identity) && identity.generation != 0;
  file_close(handle);
  std::remove("identity.probe");
  return known;
}

TEST_F(TarStream, HardLinkIsNeverMadeFromAFileThisRunDidNotMake) {
  const std::string data = content(5000, 5);
  for (const LinkWay &way : link_ways)
    for (bool removed_first : {false, true}) {
      // The user puts a file of their own in the place of the made target
      // between the members: renamed over it, or made anew after removing it
      // (which the file system may give the number the made file had).
#ifdef _WIN32
      // NTFS numbers carry a sequence number that changes when a number is
      // used again; Wine, which runs this suite, gives the POSIX numbers and
      // nothing to tell a new file from the removed one.
      if (removed_first)
        continue;
#endif
      SetUp();
      if (removed_first && !system_tells_reused_numbers()) {
        // Only the generation tells a file made anew on the removed one's
        // number from it within one tick of the birth-time clock (qemu-user
        // does not pass the call that reads it on).
        std::printf("  skipped: this system tells no generation of a file\n");
        TearDown();
        continue;
      }
      platform_fake.links_by_name = way.by_name;
      platform_fake.no_hard_links = way.none;
      Tar first;
      first.file("target.dat", data);
      feed(first.bytes, 2048, extract_chunk);
      if (removed_first)
        fs::remove("target.dat");
      {
        std::ofstream own(removed_first ? "target.dat" : "own.txt", std::ios::binary);
        own << "the user's own";
      }
      if (!removed_first)
        fs::rename("own.txt", "target.dat");
      Tar second;
      second.add(with_link(header("link.dat", 0, '1'), "target.dat")).end();
      feed(second.bytes, 2048, extract_chunk);
      EXPECT_EQ(slurp("link.dat"), "") << way.what;
      EXPECT_FALSE(same_file("link.dat", "target.dat")) << way.what;
      EXPECT_EQ(slurp("target.dat"), "the user's own") << way.what;
      TearDown();
    }
}

TEST_F(TarStream, HardLinkRenamedOntoItsOwnSourceKeepsTheData) {
  // The link's name exists; the user renames it to the source's name and
  // then says Yes: the source is made afresh there, and the link's data,
  // read from the source opened before the question, fills it again.
  const std::string data = content(70000, 6);
  for (const LinkWay &way : link_ways) {
    SetUp();
    platform_fake.links_by_name = way.by_name;
    platform_fake.no_hard_links = way.none;
    {
      std::ofstream own("link.dat", std::ios::binary);
      own << "the user's own";
    }
    platform_fake.keys = {'r', 'y'};
    platform_fake.lines = {"target.dat"};
    Tar t;
    t.file("target.dat", data).add(with_link(header("link.dat", 0, '1'), "target.dat")).end();
    feed(t.bytes, 2048, extract_chunk);
#ifndef _WIN32
    // Windows replaces no file while it is open: "can't create file" there.
    EXPECT_EQ(messages.error_count, 0) << way.what;
#endif
    EXPECT_TRUE(slurp("target.dat") == data)
        << way.what << ": " << slurp("target.dat").size() << " bytes";
    EXPECT_EQ(slurp("link.dat"), "the user's own") << way.what;
    TearDown();
  }
}

} // namespace
