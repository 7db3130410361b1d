"""Decoding gzip members end to end: -t and -d against the real compressors.

Every archive is made at test time, by Python's zlib or by the real tools,
and the result is compared byte for byte: the -t verdict with its exact
lines, the -d output with the input.
"""

import os
import random
import re
import shutil
import struct
import subprocess
import tempfile
import unittest
import zlib

import harness
from harness import abort_lines, need, run

VALID = b"\rArchive has valid crc32.\n"
BROKEN = b"\nquellbox: warning - broken file(s), crc32 error!\n"
ENGINE = b"\nquellbox: decompression engine error - bad compressed data.\n"
EOF_STOP = b"\nquellbox: error - unexpected end of file." + abort_lines(2)

# The member header that zlib writes (no name, time 0, Unix), and its line.
ZLIB_LINE = b"Archive  created 01-01-1980 00:00 on UNIX platform\n"
ARCHIVE_LINE = re.compile(rb"Archive [^\n]* created \d\d-\d\d-\d{2,4} \d\d:\d\d on [^\n]* platform\n")


def corpus():
    """name -> bytes: text, binaries, runs, incompressible, edge sizes."""
    rnd = random.Random(1952)
    words = [b"deflate", b"window", b"the", b"tar", b"member", b"of", b"a", b"block", b"\n"]
    text = b" ".join(rnd.choice(words) for _ in range(40000))
    binary = b""
    for tool in ("ls", "cp", "tar", "gzip", "python3"):
        path = shutil.which(tool)
        if path:
            with open(os.path.realpath(path), "rb") as fh:
                binary += fh.read(200000)
    runs = b"".join(bytes([i % 256]) * (1 + (i * 7919) % 3000) for i in range(300))
    return {
        "empty": b"",
        "one byte": b"x",
        "text": text,
        "binaries": binary,
        "long runs": runs,
        "incompressible": rnd.randbytes(150000),
        "exactly 32768": text[:32768],
        "exactly 70000": rnd.randbytes(35000) + text[:35000],
        "zero bytes": bytes(100000),
    }


def zlib_gzip(data, level=6, strategy=zlib.Z_DEFAULT_STRATEGY, mem_level=8):
    c = zlib.compressobj(level, zlib.DEFLATED, 31, mem_level, strategy)
    return c.compress(data) + c.flush()


def tool_gzip(command, data):
    """Runs `command` (a shell command reading in.bin in a scratch directory
    and writing out.gz) and returns out.gz."""
    with tempfile.TemporaryDirectory(prefix="qb-decode-") as tmp:
        with open(os.path.join(tmp, "in.bin"), "wb") as fh:
            fh.write(data)
        subprocess.run(command, shell=True, cwd=tmp, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(os.path.join(tmp, "out.gz"), "rb") as fh:
            return fh.read()


def deflate_span(member):
    """Offsets of the Deflate data in a gzip member of flags 0 or FNAME."""
    flags = member[3]
    at = 10
    if flags & 0x08:
        at = member.index(b"\0", at) + 1
    return at, len(member) - 8


class TestMode(unittest.TestCase):
    def assert_tested(self, archive, line=None, name="a.gz"):
        r = run(["-t", name], inputs={name: archive})
        self.assertEqual(r.status, 0, r.stdout[-300:])
        self.assertEqual(r.stderr, b"")
        body = r.body()
        if line is None:
            match = ARCHIVE_LINE.match(body)
            self.assertIsNotNone(match, body[:200])
            line = match.group(0)
        self.assertEqual(body, line + b" Testing " + name.encode() + b" ...\n" + VALID)

    def test_zlib_levels_and_strategies_test_valid(self):
        ways = [(level, zlib.Z_DEFAULT_STRATEGY, 8) for level in range(10)]
        ways += [(6, s, 8) for s in (zlib.Z_FILTERED, zlib.Z_HUFFMAN_ONLY, zlib.Z_RLE, zlib.Z_FIXED)]
        ways += [(9, zlib.Z_DEFAULT_STRATEGY, 1)]
        for name, data in corpus().items():
            for level, strategy, mem_level in ways:
                with self.subTest(data=name, level=level, strategy=strategy, mem_level=mem_level):
                    self.assert_tested(zlib_gzip(data, level, strategy, mem_level), ZLIB_LINE)

    PEERS = [
        ("gzip -1", "gzip -1 -n -c in.bin > out.gz", ["gzip"]),
        ("gzip -6", "gzip -6 -c in.bin > out.gz", ["gzip"]),
        ("gzip -9", "gzip -9 -n -c in.bin > out.gz", ["gzip"]),
        ("pigz", "pigz -6 -c in.bin > out.gz", ["pigz"]),
        ("pigz -11", "pigz -11 -c in.bin > out.gz", ["pigz"]),
        ("zopfli", "zopfli -c in.bin > out.gz", ["zopfli"]),
        ("libdeflate-gzip -1", "libdeflate-gzip -1 -c in.bin > out.gz", ["libdeflate-gzip"]),
        ("libdeflate-gzip -12", "libdeflate-gzip -12 -c in.bin > out.gz", ["libdeflate-gzip"]),
        ("igzip -0", "igzip -0 -c in.bin > out.gz", ["igzip"]),
        ("igzip -3", "igzip -3 -c in.bin > out.gz", ["igzip"]),
        ("7zz", "7zz a -tgzip -mx9 out.gz in.bin", ["7zz"]),
        ("7zz -mx1", "7zz a -tgzip -mx1 out.gz in.bin", ["7zz"]),
        ("busybox gzip", "busybox gzip -c in.bin > out.gz", ["busybox"]),
    ]

    def test_every_peer_compressor_tests_valid(self):
        data = corpus()
        for peer, command, tools in self.PEERS:
            if not all(harness.have(t) for t in tools):
                continue
            for name in ("empty", "text", "binaries", "long runs", "incompressible", "exactly 70000"):
                if peer == "zopfli" and name in ("binaries", "incompressible"):
                    continue  # slow, and the other inputs cover zopfli's blocks
                with self.subTest(peer=peer, data=name):
                    self.assert_tested(tool_gzip(command, data[name]))

    def test_every_member_of_several_is_decoded_and_checked(self):
        first = zlib_gzip(b"first member " * 500)
        second = zlib_gzip(b"second member " * 700)
        self.assert_tested(first + second, ZLIB_LINE)
        damaged = bytearray(second)
        damaged[-8] ^= 0x01
        r = run(["-t", "a.gz"], inputs={"a.gz": first + bytes(damaged)})
        self.assertEqual((r.status, r.body()), (0, ZLIB_LINE + b" Testing a.gz ...\n" + BROKEN))

    def test_bytes_after_the_trailer_do_not_matter(self):
        self.assert_tested(zlib_gzip(corpus()["text"]) + b"\0" * 700 + b"junk", ZLIB_LINE)


class Damage(unittest.TestCase):
    def setUp(self):
        self.data = corpus()["text"][:60000]
        self.member = zlib_gzip(self.data, 6)

    def check(self, archive):
        r = run(["-t", "a.gz"], inputs={"a.gz": archive}, timeout=30)
        self.assertFalse(r.timed_out)
        return r, r.body()[len(ZLIB_LINE + b" Testing a.gz ...\n"):]

    def test_a_damaged_crc_byte_gives_the_warning_and_status_0(self):
        for i in range(4):
            with self.subTest(byte=i):
                bad = bytearray(self.member)
                bad[-8 + i] ^= 0x01
                r, rest = self.check(bytes(bad))
                self.assertEqual(r.status, 0)
                self.assertEqual(rest, BROKEN)

    def test_a_damaged_size_field_gives_the_warning_and_status_0(self):
        for i in range(4):
            with self.subTest(byte=i):
                bad = bytearray(self.member)
                bad[-4 + i] ^= 0x01
                r, rest = self.check(bytes(bad))
                self.assertEqual((r.status, rest), (0, BROKEN))

    def test_a_file_cut_inside_the_deflate_data_stops_with_two_errors(self):
        start, end = deflate_span(self.member)
        for cut in (start, start + 1, (start + end) // 2, end - 2):
            with self.subTest(cut=cut):
                r, rest = self.check(self.member[:cut])
                self.assertEqual(r.status, 2)
                self.assertEqual(rest, EOF_STOP)
                self.assertEqual(r.stderr, b"")

    def test_a_file_cut_inside_its_trailer_reports_a_mismatch(self):
        for keep in (0, 3, 7):
            with self.subTest(trailer_bytes=keep):
                r, rest = self.check(self.member[:len(self.member) - 8 + keep])
                self.assertEqual(r.status, 0)
                self.assertEqual(rest, BROKEN)

    def test_damaged_deflate_bytes_end_in_an_error_never_a_crash(self):
        for level, strategy in ((6, zlib.Z_DEFAULT_STRATEGY), (1, zlib.Z_FIXED), (0, zlib.Z_DEFAULT_STRATEGY)):
            member = zlib_gzip(self.data[:20000], level, strategy)
            start, end = deflate_span(member)
            offsets = sorted(set(range(start, end - 1, max(1, (end - start) // 60))) | {start, start + 1})
            for at in offsets:
                for flip in (0x01, 0x80, 0xFF):
                    with self.subTest(level=level, strategy=strategy, at=at, flip=flip):
                        bad = bytearray(member)
                        bad[at] ^= flip
                        r, rest = self.check(bytes(bad))
                        if r.status == 2:
                            self.assertEqual(rest, EOF_STOP)
                        else:
                            self.assertEqual(r.status, 0)
                            # Bits that the format skips (before a stored
                            # block's lengths) may be damaged unnoticed.
                            self.assertIn(rest, (ENGINE + BROKEN, BROKEN, VALID))
                        self.assertEqual(r.stderr, b"")


class DecompressOnly(unittest.TestCase):
    """-d writes the decoded bytes, byte for byte what gzip -dc gives."""

    def decompress(self, archive):
        r = run(["-d", "a.gz", "out.bin"], inputs={"a.gz": archive})
        self.assertEqual(r.status, 0, r.stdout[-300:])
        self.assertNotIn(b"crc32 error", r.stdout)
        self.assertNotIn(b"error", r.stdout)
        return r.files.get("out.bin")

    def test_output_equals_the_input(self):
        data = corpus()
        cases = [("zlib -%d %s" % (level, name), zlib_gzip(data[name], level))
                 for level in (0, 1, 6, 9) for name in data]
        for peer, command, tools in TestMode.PEERS:
            if all(harness.have(t) for t in tools) and peer != "zopfli":
                cases.append((peer, tool_gzip(command, data["binaries"])))
        for what, archive in cases:
            with self.subTest(what):
                out = self.decompress(archive)
                expected = subprocess.run(["gzip", "-dc"], input=archive, check=True,
                                          stdout=subprocess.PIPE).stdout
                self.assertEqual(out, expected)

    def test_a_full_disk_stops_the_run(self):
        archive = zlib_gzip(corpus()["incompressible"])
        r = run(["-y", "-d", "a.gz", "out"], inputs={"a.gz": archive}, faults=True,
                env={"QB_FAIL_WRITE_AFTER": "100000"})
        self.assertEqual(r.status, 2)
        self.assertTrue(r.stdout.endswith(b"\nquellbox: error - can't write file, disk full?" + abort_lines(2)),
                        r.stdout[-300:])
        self.assertNotIn(VALID, r.stdout)


if __name__ == "__main__":
    unittest.main()
