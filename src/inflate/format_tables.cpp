#include "inflate/format_tables.h"

#include "inflate/decode_tables.h"

// The order in which a dynamic block lists its code-length code lengths.
const std::uint16_t code_length_order[code_length_codes] = {
    16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15,
};

// Literal/length symbols 257 to 285; 286 and 287 have a fixed code but no
// meaning, so they carry the invalid mark.
const std::uint16_t length_base[31] = {
    3,  4,  5,  6,  7,  8,  9,  10,  11,  13,  15,  17,  19,  23, 27, 31,
    35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258, 0,  0,
};
const std::uint16_t length_extra[31] = {
    0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2,          2,          2,
    3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0, op_invalid, op_invalid,
};

// Distance codes 0 to 29.
const std::uint16_t distance_base[max_distance_codes] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577,
};
const std::uint16_t distance_extra[max_distance_codes] = {
    0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13,
};

const unsigned literal_lookup_bits = 9;
const unsigned distance_lookup_bits = 6;
