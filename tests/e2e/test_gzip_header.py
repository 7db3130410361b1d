"""The gzip member header: refusals, the archive line, name, comment and time."""

import os
import struct
import subprocess
import tempfile
import unittest
import zlib

import harness
from harness import run

NOT_SUPPORTED = b"\nquellbox: error - not a supported archive type\n"
VALID = b"\rArchive has valid crc32.\n"
NEW_YEAR_1997 = 852076800  # 1997-01-01 00:00:00 UTC
SUMMER_1997 = 868000000  # 1997-07-04 07:06:40 UTC


def deflate(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def gzip_member(data=b"hello, world\n", method=8, flags=0, mtime=NEW_YEAR_1997, os_code=3,
                name=None, comment=None, trailer=True):
    """A gzip member built field by field; a name or comment sets its flag."""
    flags |= (0x08 if name is not None else 0) | (0x10 if comment is not None else 0)
    out = struct.pack("<BBBBIBB", 0x1F, 0x8B, method, flags, mtime & 0xFFFFFFFF, 0, os_code)
    if name is not None:
        out += name + b"\0"
    if comment is not None:
        out += comment + b"\0"
    out += deflate(data)
    if trailer:
        out += struct.pack("<II", zlib.crc32(data), len(data) & 0xFFFFFFFF)
    return out


def line(name=b"", when=b"31-12-1996 19:00", platform=b"UNIX"):
    return b"Archive " + name + b" created " + when + b" on " + platform + b" platform\n"


def tested(archive, name="a.gz"):
    """The body of a -t run whose archive line is `archive` and CRC is sound."""
    return archive + b" Testing " + name.encode() + b" ...\n" + VALID


class Refusals(unittest.TestCase):
    """A refused member is passed on to the other front ends, which end the run."""

    CASES = [
        ("only the magic", b"\x1f\x8b", b"\nquellbox: error - unknown compression (0)\n", b""),
        ("method 0", gzip_member(method=0), b"\nquellbox: error - unknown compression (0)\n", b""),
        ("method 9", gzip_member(method=9, flags=0x02),
         b"\nquellbox: error - unknown compression (9)\n", b""),
        ("method 255", gzip_member(method=255), b"\nquellbox: error - unknown compression (255)\n", b""),
        ("header CRC flag", gzip_member(flags=0x02),
         b"", b"\nquellbox: error - multi-volume archives not supported\n"),
        ("extra field", gzip_member(flags=0x04),
         b"", b"\nquellbox: error - don't know how to handle extended gzip header.\n"),
        ("name cut off", gzip_member(flags=0x08)[:10] + b"name",
         b"", b"\nquellbox: error - unexpected EOF\n"),
        ("comment cut off", gzip_member(flags=0x18)[:10] + b"n\0half a comm",
         b"", b"comments:\nhalf a comm\nquellbox: error - unexpected EOF\n"),
        ("encrypted", gzip_member(flags=0x20), b"", b"\nquellbox: error - file is encrypted.\n"),
        ("encrypted with a comment", gzip_member(flags=0x30, comment=b"keep out"),
         b"", b"comments:\nkeep out\nquellbox: error - file is encrypted.\n"),
    ]

    def test_each_refusal_prints_its_message_on_its_stream_then_not_supported(self):
        for what, archive, out, err in self.CASES:
            for args in (["a.gz"], ["-t", "a.gz"]):
                with self.subTest(what=what, args=args):
                    r = run(args, inputs={"a.gz": archive})
                    self.assertEqual(r.status, 0)
                    self.assertEqual(r.body(), out + NOT_SUPPORTED)
                    self.assertEqual(r.stderr, err)
                    self.assertEqual(set(r.files), {"a.gz"})

    def test_files_that_do_not_start_with_the_magic_are_not_gzip(self):
        for data in (b"", b"\x1f", b"\x8b\x1f\x08\x00" + b"\0" * 20, b"\x1f\x9d\x90"):
            with self.subTest(data=data):
                r = run(["a.gz"], inputs={"a.gz": data})
                self.assertEqual((r.status, r.body(), r.stderr), (0, NOT_SUPPORTED, b""))


class ArchiveLine(unittest.TestCase):
    def test_name_and_comment_are_shown(self):
        archive = gzip_member(name=b"src.tar", comment=b"two\nlines")
        r = run(["-t", "a.gz"], inputs={"a.gz": archive})
        self.assertEqual(r.status, 0)
        self.assertEqual(r.body(), tested(line(b"src.tar")))
        # The comment's line feed is shown, not obeyed, like every control byte.
        self.assertEqual(r.stderr, b"comments:\ntwo^Jlines")

    def test_member_without_name_leaves_two_blanks(self):
        r = run(["-t", "a.gz"], inputs={"a.gz": gzip_member()})
        self.assertEqual(r.body(), tested(b"Archive  created 31-12-1996 19:00 on UNIX platform\n"))
        self.assertEqual(r.stderr, b"")

    def test_empty_name_and_empty_comment(self):
        r = run(["-t", "a.gz"], inputs={"a.gz": gzip_member(name=b"", comment=b"")})
        self.assertEqual(r.body(), tested(line()))
        self.assertEqual(r.stderr, b"comments:\n")

    def test_platform_names_by_os_code(self):
        for code, text in ((0, b"MS-DOS"), (3, b"UNIX"), (4, b"unknown (0x4)"), (8, b"unknown (0x8)"),
                           (11, b"Windows NT"), (15, b"PRIMOS"), (255, b"unknown (0xFF)")):
            with self.subTest(code=code):
                r = run(["-t", "a.gz"], inputs={"a.gz": gzip_member(os_code=code)})
                self.assertEqual(r.body(), tested(line(platform=text)))

    def test_long_name_and_comment_are_read_through_and_decoding_starts_after_them(self):
        data = os.urandom(5000) + b"text " * 3000
        name, comment = b"n" * 600, b"c" * 9000
        archive = gzip_member(data, name=name, comment=comment)
        r = run(["-d", "a.gz", "out.bin"], inputs={"a.gz": archive})
        self.assertEqual(r.status, 0)
        self.assertTrue(r.body().startswith(line(name[:259])), r.body()[:300])
        self.assertEqual(r.stderr, b"comments:\n" + comment[:4095])
        self.assertEqual(r.files.get("out.bin"), data)

    @harness.need("gzip")
    def test_name_and_time_written_by_gzip(self):
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "notes.txt")
            with open(path, "wb") as fh:
                fh.write(b"some notes\n" * 100)
            os.utime(path, (SUMMER_1997, SUMMER_1997))
            named = harness.sh("gzip -c notes.txt", cwd=work)
            bare = harness.sh("gzip -n -c notes.txt", cwd=work)
        r = run(["-t", "a.gz"], inputs={"a.gz": named})
        self.assertEqual(r.body(), tested(line(b"notes.txt", b"04-07-1997 03:06")))
        # gzip -n stores neither name nor time: an mtime of 0 shows the first DOS moment.
        r = run(["-t", "a.gz"], inputs={"a.gz": bare})
        self.assertEqual(r.body(), tested(line(b"", b"01-01-1980 00:00")))


class ShownTime(unittest.TestCase):
    """The time is shown five hours behind UTC in every zone, plus the summer hour
    where the zone has one."""

    CASES = [
        (None, NEW_YEAR_1997, b"31-12-1996 19:00"),
        ("CET-1", NEW_YEAR_1997, b"31-12-1996 19:00"),
        ("GMT0", NEW_YEAR_1997, b"31-12-1996 19:00"),
        ("PST8PDT", NEW_YEAR_1997, b"31-12-1996 19:00"),
        ("EST9999999999", NEW_YEAR_1997, b"31-12-1996 19:00"),
        ("EST-9999999999", NEW_YEAR_1997, b"31-12-1996 19:00"),
        ("junk", NEW_YEAR_1997, b"31-12-1996 19:00"),
        (None, SUMMER_1997, b"04-07-1997 03:06"),
        ("CET-1", SUMMER_1997, b"04-07-1997 02:06"),
        ("CET-1CES", SUMMER_1997, b"04-07-1997 03:06"),
        (None, 0, b"01-01-1980 00:00"),
        ("CET-1", 0, b"01-01-1980 00:00"),
        (None, 0x7FFFFFFF, b"18-01-2038 22:14"),
        (None, 0x80000000, b"18-01-2038 22:14"),
        ("EST9999999999", 0xFFFFFFFF, b"01-01-1980 00:00"),
    ]

    def test_archive_line_time_by_zone(self):
        for tz, mtime, shown in self.CASES:
            with self.subTest(tz=tz, mtime=mtime):
                r = run(["-t", "a.gz"], inputs={"a.gz": gzip_member(mtime=mtime)}, tz=tz)
                self.assertEqual(r.status, 0)
                self.assertEqual(r.body(), tested(line(when=shown)))


if __name__ == "__main__":
    unittest.main()
