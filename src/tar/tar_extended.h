// Metadata members: GNU long names and long link names, pax extended and
// global headers. Their data is gathered while the stream passes over it and
// then says what the next member is called, how long it is, what it links
// to and, for a sparse file, where its data lies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tar/tar_sparse.h"

// A metadata member's data is gathered up to this many bytes; a longer one
// is passed over and nothing in it is taken.
constexpr std::size_t max_metadata_bytes = std::size_t{8} << 20;

// What the metadata members met since the last member say about the next one.
struct PendingAttributes {
  bool has_name = false;
  std::string name;
  bool has_link_name = false;
  std::string link_name;
  bool has_size = false;
  std::uint64_t size = 0;
  // GNU sparse records of a pax header.
  bool has_sparse_name = false;
  std::string sparse_name;
  bool has_real_size = false;
  std::uint64_t real_size = 0;
  bool sparse_map_in_data = false; // format 1.0: the map opens the member's data
  bool has_sparse_map = false;     // formats 0.0 and 0.1: the map is in the records
  bool sparse_map_broken = false;  // a map record that could not be read
  SparseMap sparse_map;
};

struct MetadataState {
  // What the next member gets: the records of the last pax extended header
  // (a later one replaces an earlier one whole, as other tar readers take
  // it), with the last GNU long name and long link name where the records
  // give none.
  PendingAttributes pending;
  PendingAttributes long_names; // the GNU long name and long link name
  PendingAttributes pax;        // the last pax extended header's records
  std::uint8_t typeflag = 0;    // of the metadata member being gathered
  std::string data;             // its data so far
  bool too_long = false;        // its data passed max_metadata_bytes
  bool pax_seen = false;        // a pax header (extended or global) has been met in this run
};

bool is_metadata_typeflag(std::uint8_t typeflag);

// Starts gathering the data of a metadata member of this type.
void metadata_begin(MetadataState &meta, std::uint8_t typeflag);
// Takes the next n bytes of its data.
void metadata_take(MetadataState &meta, const std::uint8_t *data, std::size_t n);
// Its data is complete: records what it says in meta.pending.
void metadata_end(MetadataState &meta);
// A member has taken meta.pending: what the metadata members said is spent.
void metadata_member_begun(MetadataState &meta);

// Reads the records of a pax extended header ("LENGTH KEY=VALUE\n" each,
// LENGTH counting the whole record) into `pending`. A record that is not of
// this form is passed over; a length that does not lead to a place inside
// the data ends the reading, as nothing after it can be found.
void parse_pax_records(const char *data, std::size_t length, PendingAttributes &pending);
