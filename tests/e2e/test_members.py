"""Gzip files of several members, end to end: concatenated gzip files and
members written by gzip, pigz and Python's zlib. Every member is decoded,
-t checks every member's CRC-32 and size, -d writes all of the data, and the
tar walk goes on across member boundaries anywhere in the tar stream."""

import io
import os
import random
import subprocess
import tarfile
import unittest
import zlib

import harness
from harness import LISTING_FOOTER, LISTING_HEADER, abort_lines, need, run

VALID = b"\rArchive has valid crc32.\n"
BROKEN = b"\nquellbox: warning - broken file(s), crc32 error!\n"
ENGINE = b"\nquellbox: decompression engine error - bad compressed data.\n"
# zlib's header: no name, time 0, Unix.
ZLIB_LINE = b"Archive  created 01-01-1980 00:00 on UNIX platform\n"
TESTING = ZLIB_LINE + b" Testing a.gz ...\n"


def zlib_member(data, level=6):
    c = zlib.compressobj(level, zlib.DEFLATED, 31)
    return c.compress(data) + c.flush()


def header(flags=0, fields=b"", method=8, os_code=3):
    return bytes([0x1F, 0x8B, method, flags, 0, 0, 0, 0, 0, os_code]) + fields


def raw_member(data, flags=0, fields=b""):
    """A member with the given header flags and fields around zlib's raw Deflate."""
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    body = c.compress(data) + c.flush()
    return header(flags, fields) + body + zlib.crc32(data).to_bytes(4, "little") + \
        (len(data) & 0xFFFFFFFF).to_bytes(4, "little")


def tool(command, data):
    return subprocess.run(command, shell=True, input=data, check=True, stdout=subprocess.PIPE).stdout


def gunzip(archive):
    return subprocess.run(["gzip", "-dc"], input=archive, check=True, stdout=subprocess.PIPE).stdout


def pieces():
    rnd = random.Random(1952)
    text = b" ".join(rnd.choice([b"member", b"gzip", b"the", b"of", b"\n"]) for _ in range(30000))
    return [b"first member\n" * 500, b"", rnd.randbytes(40000), text, b"x"]


class Members(unittest.TestCase):
    def run_test_mode(self, archive):
        r = run(["-t", "a.gz"], inputs={"a.gz": archive})
        self.assertFalse(r.timed_out)
        return r, r.body()

    def decompressed(self, archive):
        r = run(["-d", "a.gz", "out.bin"], inputs={"a.gz": archive})
        return r, r.files.get("out.bin")

    def test_concatenated_members_test_valid_and_decompress_whole(self):
        parts = pieces()
        ways = {
            "zlib members": lambda: b"".join(zlib_member(p) for p in parts),
            "an empty member between": lambda: zlib_member(parts[0]) + zlib_member(b"") + zlib_member(parts[3]),
            "named and commented later members": lambda: zlib_member(parts[0]) + raw_member(
                parts[3], 0x18, b"later.tar\0a comment\0") + raw_member(parts[4], 0x08, b"\0"),
        }
        if harness.have("gzip") and harness.have("pigz"):
            ways["gzip, pigz, gzip -9"] = lambda: (
                tool("gzip -n -c", parts[0]) + tool("pigz -c", parts[2]) + tool("gzip -n -9 -c", parts[3]))
            ways["pigz, pigz -11 and gzip -1"] = lambda: (
                tool("pigz -c", parts[3]) + tool("pigz -11 -c", parts[0]) + tool("gzip -n -1 -c", parts[4]))
        for what, make in ways.items():
            with self.subTest(what):
                archive = make()
                expected = gunzip(archive)
                r, body = self.run_test_mode(archive)
                self.assertEqual((r.status, r.stderr), (0, b""))
                self.assertTrue(body.endswith(b" Testing a.gz ...\n" + VALID), body)
                self.assertEqual(body.count(b" created "), 1, body)  # the first member's line alone
                r, out = self.decompressed(archive)
                self.assertEqual((r.status, r.stderr), (0, b""))
                self.assertNotIn(b"quellbox:", r.body())
                self.assertEqual(out, expected)

    @need("gzip")
    def test_gzip_reads_the_same_file_as_one_stream(self):
        # gzip itself writes several members when given several files to one output.
        data = pieces()
        work = harness.tempfile.mkdtemp(prefix="qb-members-")
        try:
            for i, p in enumerate(data):
                with open(os.path.join(work, "part%d" % i), "wb") as fh:
                    fh.write(p)
            archive = harness.sh("gzip -c -n part0 part1 part2 part3 part4", cwd=work)
        finally:
            harness.shutil.rmtree(work, ignore_errors=True)
        r, out = self.decompressed(archive)
        self.assertEqual(r.status, 0)
        self.assertEqual(out, b"".join(data))
        self.assertEqual(self.run_test_mode(archive)[1], TESTING + VALID)

    @harness.not_on_windows("/dev/stdin")
    def test_many_members_through_a_pipe(self):
        # Member ends fall anywhere in the input buffer, also across its
        # refills, where the look past a trailer must be given back.
        data = [bytes([i % 256]) * ((i * 7919) % 20000) for i in range(300)]
        archive = b"".join(zlib_member(d, 1 + i % 9) for i, d in enumerate(data))
        r = run(["-t", "/dev/stdin"], stdin=archive)
        self.assertEqual((r.status, r.body()),
                         (0, ZLIB_LINE + b" Testing /dev/stdin ...\n" + VALID))
        r = run(["-d", "/dev/stdin", "out.bin"], stdin=archive)
        self.assertEqual((r.status, r.files.get("out.bin")), (0, b"".join(data)))

    def test_a_failing_member_gives_the_warning_once_and_every_byte_is_written(self):
        parts = pieces()
        members = [zlib_member(p) for p in parts]
        data = b"".join(parts)
        for failing in ([0], [2], [4], [0, 3]):
            for field in ("crc", "size"):
                with self.subTest(members=failing, field=field):
                    damaged = []
                    for i, m in enumerate(members):
                        m = bytearray(m)
                        if i in failing:
                            m[-8 if field == "crc" else -3] ^= 0x04
                        damaged.append(bytes(m))
                    archive = b"".join(damaged)
                    r, body = self.run_test_mode(archive)
                    self.assertEqual(r.status, 0)
                    self.assertEqual(body, TESTING + BROKEN)
                    r, out = self.decompressed(archive)
                    self.assertEqual(out, data)
                    self.assertTrue(r.body().endswith(BROKEN), r.body())
                    self.assertEqual(r.body().count(b"quellbox:"), 1)

    def test_bytes_after_the_last_member_that_start_no_header_are_ignored(self):
        archive = zlib_member(pieces()[0]) + zlib_member(pieces()[3])
        for after in (b"\0" * 1000, b"junk", b"\x1f", b"\x8b\x1f\x08\x00", b"PK\x03\x04" + b"\0" * 30):
            with self.subTest(after=after[:8]):
                r, body = self.run_test_mode(archive + after)
                self.assertEqual((r.status, body), (0, TESTING + VALID))

    def test_a_refused_later_member_is_reported_after_the_data_before_it(self):
        first = zlib_member(pieces()[0])
        cases = [
            ("method 9", header(method=9) + b"\0" * 20, b"\nquellbox: error - unknown compression (9)\n", b""),
            ("only its magic", b"\x1f\x8b", b"\nquellbox: error - unknown compression (0)\n", b""),
            ("multi-volume", header(0x02) + b"\0" * 20, b"",
             b"\nquellbox: error - multi-volume archives not supported\n"),
            ("extra field", header(0x04) + b"\0" * 20, b"",
             b"\nquellbox: error - don't know how to handle extended gzip header.\n"),
            ("encrypted, with a comment", header(0x30, b"not shown\0") + b"\0" * 20, b"",
             b"\nquellbox: error - file is encrypted.\n"),
            ("name cut off", header(0x08, b"partial"), b"", b"\nquellbox: error - unexpected EOF\n"),
        ]
        for what, later, out, err in cases:
            with self.subTest(what):
                r, body = self.run_test_mode(first + later)
                self.assertEqual((r.status, r.stderr), (0, err))
                self.assertEqual(body, TESTING + out + BROKEN)
                r, written = self.decompressed(first + later)
                self.assertEqual(r.status, 0)
                self.assertEqual(written, pieces()[0])

    def test_damage_inside_a_later_member(self):
        first = zlib_member(pieces()[0])
        second = zlib_member(pieces()[3])
        with self.subTest("cut inside its Deflate data"):
            r, body = self.run_test_mode(first + second[:len(second) // 2])
            self.assertEqual(r.status, 2)
            self.assertEqual(body, TESTING + b"\nquellbox: error - unexpected end of file." + abort_lines(2))
        with self.subTest("bad compressed data"):
            bad = bytearray(second)
            bad[10] = 0xFF  # a final block of the reserved type
            r, body = self.run_test_mode(first + bytes(bad))
            self.assertEqual((r.status, body), (0, TESTING + ENGINE + BROKEN))
        with self.subTest("its trailer cut short"):
            r, body = self.run_test_mode(first + second[:-3])
            self.assertEqual((r.status, body), (0, TESTING + BROKEN))


class TarAcrossMembers(unittest.TestCase):
    """A tar stream cut into members anywhere: the same files and listing as
    from one member."""

    @classmethod
    def setUpClass(cls):
        rnd = random.Random(13)
        cls.files = [("src", None), ("src/main.c", b"int main() { return 0; }\n" * 40),
                     ("src/data.bin", rnd.randbytes(70000)), ("src/empty.h", b""),
                     ("readme", b"read me\n" * 100), ("notes.txt", rnd.randbytes(511))]
        out = io.BytesIO()
        with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT) as tf:
            for name, data in cls.files:
                info = tarfile.TarInfo(name)
                info.mtime = 868000000
                if data is None:
                    info.type = tarfile.DIRTYPE
                    tf.addfile(info)
                else:
                    info.size = len(data)
                    tf.addfile(info, io.BytesIO(data))
        cls.tar = out.getvalue()

    def cut(self, offsets, compress=zlib_member):
        bounds = [0] + list(offsets) + [len(self.tar)]
        return b"".join(compress(self.tar[a:b]) for a, b in zip(bounds, bounds[1:]))

    def test_extraction_and_listing_match_a_single_member(self):
        single = zlib_member(self.tar)
        one_extract = run(["a.tgz"], inputs={"a.tgz": single})
        one_list = run(["-l", "a.tgz"], inputs={"a.tgz": single})
        self.assertEqual(one_extract.status, 0)
        self.assertIn(LISTING_HEADER, one_list.body())
        self.assertTrue(one_list.body().endswith(LISTING_FOOTER))
        files = {name: data for name, data in self.files}
        files["a.tgz"] = single
        self.assertEqual(one_extract.files, files)
        cuts = {
            "inside the first header": [100],
            "on a block boundary": [512],
            "inside a file's data": [5000, 40000],
            "one byte": [1],
            "every 2048 bytes and one": [n for n in range(2049, len(self.tar), 2048)],
            "the end blocks alone": [len(self.tar) - 1024],
        }
        compressors = {"zlib": zlib_member}
        if harness.have("gzip"):
            compressors["gzip"] = lambda d: tool("gzip -n -c", d)
        if harness.have("pigz"):
            compressors["pigz"] = lambda d: tool("pigz -n -c", d)
        for label, offsets in cuts.items():
            for cname, compress in compressors.items():
                with self.subTest(cut=label, compressor=cname):
                    archive = self.cut(offsets, compress)
                    r = run(["a.tgz"], inputs={"a.tgz": archive})
                    self.assertEqual((r.status, r.body()), (0, one_extract.body()))
                    files["a.tgz"] = archive
                    self.assertEqual(r.files, files)
                    r = run(["-l", "a.tgz"], inputs={"a.tgz": archive})
                    self.assertEqual((r.status, r.body()), (0, one_list.body()))
                    self.assertEqual(r.stderr, one_list.stderr)


if __name__ == "__main__":
    unittest.main()
