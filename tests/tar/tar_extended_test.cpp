#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tar/tar_extended.h"
#include "tar/tar_header.h"

namespace {

// One pax record with its length worked out.
std::string record(const std::string &key, const std::string &value) {
  std::string body = " " + key + "=" + value + "\n";
  std::size_t length = body.size() + 1;
  while (std::to_string(length).size() + body.size() != length)
    ++length;
  return std::to_string(length) + body;
}

PendingAttributes parse(const std::string &data) {
  PendingAttributes pending;
  // A copy of exactly the data's length, so reading past it shows under the
  // sanitizers.
  std::vector<char> copy(data.begin(), data.end());
  parse_pax_records(copy.data(), copy.size(), pending);
  return pending;
}

TEST(PaxRecords, PathSizeAndLinkpathAreTaken) {
  std::string long_path(300, 'a');
  PendingAttributes p = parse(record("mtime", "1797772121.294675521") + record("path", long_path) +
                              record("size", "8589934597") + record("linkpath", "to/target") +
                              record("uname", "root"));
  EXPECT_TRUE(p.has_name);
  EXPECT_EQ(p.name, long_path);
  EXPECT_TRUE(p.has_size);
  EXPECT_EQ(p.size, 8589934597ULL);
  EXPECT_TRUE(p.has_link_name);
  EXPECT_EQ(p.link_name, "to/target");
  EXPECT_FALSE(p.has_sparse_map);
  // A value may hold '=' and blanks; a later record for a key wins.
  p = parse(record("path", "first") + record("path", "a b=c"));
  EXPECT_EQ(p.name, "a b=c");
  // Names end at a zero byte; an empty value leaves the header field.
  p = parse(record("path", std::string("cut\0rest", 8)));
  EXPECT_EQ(p.name, "cut");
  p = parse(record("path", ""));
  EXPECT_FALSE(p.has_name);
}

TEST(PaxRecords, MalformedRecordsArePassedOver) {
  const std::string good = record("path", "good");
  struct Case {
    const char *what;
    std::string data;
    bool name_taken; // "good" read from the records after the bad one
  } cases[] = {
      {"no equals sign", "12 pathgood\n" + good, true},
      {"empty key", "8 =good\n" + good, true},
      {"no line feed at the length's end", "13 path=goodX" + good, true},
      {"length reaches past the data", "99 path=good\n", false},
      {"length past the data after a good record", good + "500 path=evil\n", true},
      {"length too small to hold itself", "2 path=good\n" + good, false},
      {"length zero", "0 x\n" + good, false},
      {"no length", "path=good\n" + good, false},
      {"no blank after the length", "13path=good\n" + good, false},
      {"huge length", "99999999999999999999999 path=good\n", false},
      {"data cut inside the length", "1", false},
      {"nothing", "", false},
  };
  for (const auto &c : cases) {
    PendingAttributes p = parse(c.data);
    EXPECT_EQ(p.has_name, c.name_taken) << c.what;
    if (c.name_taken) {
      EXPECT_EQ(p.name, "good") << c.what;
    }
  }
  // A size that is not a plain decimal number is not taken.
  for (const char *size : {"", "12x", "-1", "1e9", " 5", "18446744073709551616"}) {
    PendingAttributes p = parse(record("size", size));
    EXPECT_FALSE(p.has_size) << size;
  }
  EXPECT_EQ(parse(record("size", "18446744073709551615")).size, ~0ULL);
}

TEST(PaxRecords, GnuSparseRecordsOfEachFormat) {
  // 0.0: offset and numbytes records in turn.
  PendingAttributes p =
      parse(record("GNU.sparse.size", "1048576") + record("GNU.sparse.numblocks", "2") +
            record("GNU.sparse.offset", "4096") + record("GNU.sparse.numbytes", "100") +
            record("GNU.sparse.offset", "1048576") + record("GNU.sparse.numbytes", "0"));
  EXPECT_TRUE(p.has_sparse_map);
  EXPECT_FALSE(p.sparse_map_broken);
  EXPECT_TRUE(p.has_real_size);
  EXPECT_EQ(p.real_size, 1048576U);
  ASSERT_EQ(p.sparse_map.segments.size(), 2U);
  EXPECT_EQ(p.sparse_map.segments[0].offset, 4096U);
  EXPECT_EQ(p.sparse_map.segments[0].length, 100U);
  EXPECT_EQ(p.sparse_map.segments[1].offset, 1048576U);

  // 0.1: one map record; the real name in its own record.
  p = parse(record("GNU.sparse.size", "9000") + record("GNU.sparse.name", "real/name") +
            record("path", "./GNUSparseFile.1/name") +
            record("GNU.sparse.map", "0,10,5000,20,9000,0"));
  EXPECT_TRUE(p.has_sparse_name);
  EXPECT_EQ(p.sparse_name, "real/name");
  ASSERT_EQ(p.sparse_map.segments.size(), 3U);
  EXPECT_EQ(p.sparse_map.segments[1].offset, 5000U);
  EXPECT_EQ(p.sparse_map.segments[1].length, 20U);
  EXPECT_FALSE(p.sparse_map_broken);

  // 1.0: the map is in the data.
  p = parse(record("GNU.sparse.major", "1") + record("GNU.sparse.minor", "0") +
            record("GNU.sparse.realsize", "123"));
  EXPECT_TRUE(p.sparse_map_in_data);
  EXPECT_EQ(p.real_size, 123U);

  // Maps that cannot be read.
  for (const std::string &data :
       {record("GNU.sparse.map", "0,10,5000"), record("GNU.sparse.map", "0,,5,5"),
        record("GNU.sparse.map", "0,x"), record("GNU.sparse.map", "5,"),
        record("GNU.sparse.numbytes", "10"), record("GNU.sparse.offset", "-1")}) {
    EXPECT_TRUE(parse(data).sparse_map_broken) << data;
  }
}

TEST(MetadataMembers, LongNamesAndPaxDataSetTheNextMember) {
  MetadataState meta;
  auto feed = [&](std::uint8_t typeflag, const std::string &data, std::size_t piece) {
    metadata_begin(meta, typeflag);
    for (std::size_t at = 0; at < data.size(); at += piece) {
      std::string part = data.substr(at, piece);
      metadata_take(meta, reinterpret_cast<const std::uint8_t *>(part.data()), part.size());
    }
    metadata_end(meta);
  };
  std::string long_name(700, 'x');
  feed(typeflag_gnu_long_name, long_name + std::string(1, '\0'), 512);
  feed(typeflag_gnu_long_link, std::string("link/target\0\0", 13), 5);
  EXPECT_EQ(meta.pending.name, long_name);
  EXPECT_EQ(meta.pending.link_name, "link/target");
  // An empty long name does not replace the header's name.
  MetadataState empty;
  metadata_begin(empty, typeflag_gnu_long_name);
  metadata_take(empty, reinterpret_cast<const std::uint8_t *>("\0\0"), 2);
  metadata_end(empty);
  EXPECT_FALSE(empty.pending.has_name);
  // A global header is passed over: its path applies to no member here.
  feed(typeflag_pax_global, record("path", "global") + record("comment", "abc"), 512);
  EXPECT_EQ(meta.pending.name, long_name);
  // A pax header read in pieces across chunk ends.
  feed(typeflag_pax_extended, record("path", "from/pax") + record("size", "77"), 3);
  EXPECT_EQ(meta.pending.name, "from/pax");
  EXPECT_EQ(meta.pending.size, 77U);

  EXPECT_TRUE(is_metadata_typeflag('L'));
  EXPECT_TRUE(is_metadata_typeflag('K'));
  EXPECT_TRUE(is_metadata_typeflag('x'));
  EXPECT_TRUE(is_metadata_typeflag('g'));
  EXPECT_TRUE(is_metadata_typeflag('X')); // Solaris tar's pax extended header
  for (std::uint8_t t : {'0', '\0', '1', '2', '5', 'S', 'D', 'V'})
    EXPECT_FALSE(is_metadata_typeflag(t)) << t;
}

// Several pax extended headers before one member: the last one's records
// replace the earlier ones whole, as GNU tar and bsdtar read them; GNU long
// names stay in force where the records give no name.
TEST(MetadataMembers, LastPaxHeaderReplacesTheEarlierOnes) {
  MetadataState meta;
  auto feed = [&](std::uint8_t typeflag, const std::string &data) {
    metadata_begin(meta, typeflag);
    metadata_take(meta, reinterpret_cast<const std::uint8_t *>(data.data()), data.size());
    metadata_end(meta);
  };
  feed('x', record("path", "PAX1/long-name") + record("linkpath", "PAX1/link") +
                record("size", "3") + record("GNU.sparse.map", "0,3"));
  feed('x', record("path", "PAX2/long-name"));
  feed('x', record("mtime", "1"));
  EXPECT_FALSE(meta.pending.has_name);
  EXPECT_FALSE(meta.pending.has_link_name);
  EXPECT_FALSE(meta.pending.has_size);
  EXPECT_FALSE(meta.pending.has_sparse_map);
  // Solaris tar's 'X' is a pax extended header by another letter.
  feed('X', record("path", "solaris/name") + record("size", "9"));
  EXPECT_EQ(meta.pending.name, "solaris/name");
  EXPECT_EQ(meta.pending.size, 9U);
  // A global header in between replaces nothing.
  feed('g', record("comment", "c"));
  EXPECT_EQ(meta.pending.name, "solaris/name");

  // The records' names win over long names; without them the long names count.
  MetadataState gnu;
  std::swap(meta, gnu);
  feed('L', std::string("GNU/long-name\0", 14));
  feed('x', record("path", "PAX1/name") + record("linkpath", "PAX1/link"));
  EXPECT_EQ(meta.pending.name, "PAX1/name");
  feed('K', std::string("GNU/long-link\0", 14));
  EXPECT_EQ(meta.pending.link_name, "PAX1/link");
  feed('x', record("mtime", "1"));
  EXPECT_EQ(meta.pending.name, "GNU/long-name");
  EXPECT_EQ(meta.pending.link_name, "GNU/long-link");
  // A member spends them all.
  metadata_member_begun(meta);
  feed('x', record("mtime", "1"));
  EXPECT_FALSE(meta.pending.has_name);
  EXPECT_FALSE(meta.pending.has_link_name);
}

TEST(MetadataMembers, DataBeyondTheLimitIsNotTaken) {
  MetadataState meta;
  metadata_begin(meta, typeflag_pax_extended);
  std::string piece = record("path", "never");
  metadata_take(meta, reinterpret_cast<const std::uint8_t *>(piece.data()), piece.size());
  std::vector<std::uint8_t> filler(1 << 20, '\n');
  for (std::size_t taken = 0; taken <= max_metadata_bytes; taken += filler.size())
    metadata_take(meta, filler.data(), filler.size());
  EXPECT_TRUE(meta.too_long);
  EXPECT_LE(meta.data.size(), max_metadata_bytes);
  metadata_end(meta);
  EXPECT_FALSE(meta.pending.has_name);
  EXPECT_TRUE(meta.data.empty());
}

} // namespace
