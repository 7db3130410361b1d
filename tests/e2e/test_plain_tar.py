"""Uncompressed tar archives: recognition by the first header, feeding in
chunks, and the modes that refuse them."""

import io
import os
import shutil
import tarfile
import tempfile
import unittest

import harness
from fixtures import tar_of
from harness import LISTING_FOOTER, LISTING_HEADER, abort_lines, run

NOT_SUPPORTED = b"\nquellbox: error - not a supported archive type\n"
PLAIN = b"Archive is in uncompressed TAR format\n"
SUMMER_1997 = 868000000


def tree_files():
    return {
        "docs/readme.txt": b"Read me first.\n" * 50,
        "data.bin": os.urandom(9000),  # spans a chunk boundary
        "src/main.c": b"int main(void) { return 0; }\n",
        "big.txt": b"".join(b"line %06d\n" % i for i in range(3000)),
        "empty.txt": b"",
    }


def set_checksum(block, value_text):
    """A header block with its checksum field replaced by `value_text` (8 bytes)."""
    return block[:148] + value_text + block[156:]


def unsigned_sum(block):
    return sum(block[:148]) + sum(block[156:512]) + 256


def signed_sum(block):
    signed = lambda b: b - 256 if b >= 128 else b
    return sum(map(signed, block[:148])) + sum(map(signed, block[156:512])) + 256


def gzip_of(data):
    import gzip
    return gzip.compress(data, mtime=0)


def contents(files):
    """The multiset of file contents of a run, names aside."""
    return sorted(v for v in files.values() if v is not None)


class Producers(unittest.TestCase):
    """A plain tar extracts and lists like the same tar compressed with gzip."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="qb-tar-")
        cls.tree = os.path.join(cls.work, "tree")
        cls.files = tree_files()
        for rel, data in cls.files.items():
            path = os.path.join(cls.tree, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as fh:
                fh.write(data)
            os.utime(path, (SUMMER_1997, SUMMER_1997))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def tool_archive(self, command):
        return harness.sh(command + " docs src data.bin big.txt empty.txt", cwd=self.tree)

    def check_like_gzip(self, tar, files=None):
        for mode in ([], ["-l"], ["-l", "arch", "*.txt"], ["arch", "*.c"]):
            with self.subTest(mode=mode, size=len(tar)):
                args = mode if "arch" in mode else mode + ["arch"]
                ref = run(args, inputs={"arch": gzip_of(tar)})
                got = run(args, inputs={"arch": tar})
                self.assertEqual(got.status, 0)
                ref_body = ref.body()
                self.assertEqual(got.body(), PLAIN + ref_body[ref_body.index(b"\n") + 1:])
                self.assertEqual(got.stderr, ref.stderr)
                ref.files.pop("arch")
                got.files.pop("arch")
                self.assertEqual(got.files, ref.files)
                if not mode:
                    self.assertEqual(contents(got.files), contents(files or self.files))

    @harness.need("tar")
    def test_gnu_tar_with_default_records(self):
        tar = self.tool_archive("tar cf - --format=ustar --owner=0 --group=0")
        self.assertNotEqual(len(tar) % 8192, 0)
        self.check_like_gzip(tar)

    @harness.need("tar")
    def test_gnu_tar_with_records_of_8192_bytes(self):
        # Every chunk is full, and one more read delivers nothing.
        tar = self.tool_archive("tar cf - -b 16 --format=gnu")
        self.assertEqual(len(tar) % 8192, 0)
        self.check_like_gzip(tar)

    @harness.need("bsdtar")
    def test_bsdtar(self):
        self.check_like_gzip(self.tool_archive("bsdtar cf - --format ustar"))

    def test_python_tarfile(self):
        for fmt in (tarfile.USTAR_FORMAT, tarfile.GNU_FORMAT):
            self.check_like_gzip(tar_of(self.files.items(), fmt=fmt))

    def test_tar_of_exactly_one_chunk_and_of_two(self):
        for size in (8192, 16384):
            tar = tar_of([("a.txt", b"x" * 100)])
            tar = tar[:1024] + b"\0" * (size - 1024)
            self.check_like_gzip(tar, {"a.txt": b"x" * 100})


class Recognition(unittest.TestCase):
    def test_files_that_are_no_tar_archive(self):
        good = tar_of([("notes.txt", b"some notes\n")])
        first = good[:512]
        wrong = set_checksum(first, b"%06o\0 " % (unsigned_sum(first) + 1))
        cases = {
            "shorter than a block": good[:511],
            "empty tar archive": b"\0" * 10240,
            "bad checksum": wrong + good[512:],
            "checksum field of blanks": set_checksum(first, b" " * 8) + good[512:],
        }
        for what, data in cases.items():
            for mode in ([], ["-l"], ["-t"], ["-d"]):
                with self.subTest(what=what, mode=mode):
                    args = mode + ["a.tar"] + (["out"] if mode == ["-d"] else [])
                    r = run(args, inputs={"a.tar": data})
                    self.assertEqual(r.status, 0)
                    self.assertEqual(r.body(), NOT_SUPPORTED)
                    self.assertEqual(r.stderr, b"")
                    self.assertEqual(set(r.files), {"a.tar"})

    def test_checksum_forms_that_are_read(self):
        good = tar_of([("notes.txt", b"some notes\n")])
        first = good[:512]
        total = unsigned_sum(first)
        for text in (b"%06o\0 " % total, b"%07o\0" % total, b" %06o\0" % total, b"%o\0" % total + b"\0" * 3):
            text = text[:8].ljust(8, b"\0")
            with self.subTest(field=text):
                r = run(["a.tar"], inputs={"a.tar": set_checksum(first, text) + good[512:]})
                self.assertEqual(r.status, 0)
                self.assertTrue(r.body().startswith(PLAIN), r.body())
                self.assertEqual(r.files.get("notes.txt", r.files.get("NOTES.TXT")), b"some notes\n")

    def test_signed_checksum_is_accepted_when_no_byte_is_high(self):
        good = tar_of([("notes.txt", b"some notes\n")])
        self.assertEqual(signed_sum(good[:512]), unsigned_sum(good[:512]))
        r = run(["-l", "a.tar"], inputs={"a.tar": good})
        self.assertTrue(r.body().startswith(PLAIN + LISTING_HEADER))
        self.assertTrue(r.body().endswith(LISTING_FOOTER))

    def test_signed_checksum_over_high_bytes_is_accepted(self):
        # Old tar programs summed the header as signed bytes.
        archive = tar_of([("caf\u00e9.txt", b"x")], fmt=tarfile.GNU_FORMAT)
        high = archive[:512]
        self.assertNotEqual(signed_sum(high), unsigned_sum(high))
        signed = set_checksum(high, b"%06o\0 " % (signed_sum(high) & 0o777777)) + archive[512:]
        r = run(["a.tar"], inputs={"a.tar": signed})
        self.assertEqual(r.status, 0)
        self.assertEqual(r.body(), PLAIN + b" Extracting caf\xc3\xa9.txt OK   \n")
        self.assertEqual(r.files[harness.disk_name(b"caf\xc3\xa9.txt")], b"x")


class RefusedModes(unittest.TestCase):
    def test_test_and_decompress_modes_refuse_a_plain_tar(self):
        tar = tar_of([("a.txt", b"abc")])
        cases = [
            (["-t", "a.tar"], b"\nquellbox: error - can't test uncompressed TAR archive"),
            (["-d", "a.tar", "out"], b"\nquellbox: error - already in uncompressed TAR format"),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                r = run(args, inputs={"a.tar": tar})
                self.assertEqual(r.status, 2)
                self.assertEqual(r.body(), PLAIN + line + abort_lines(1))
                self.assertEqual(r.stderr, b"")
                self.assertEqual(set(r.files), {"a.tar"})


class ChunkBuffer(unittest.TestCase):
    def test_no_memory_for_the_chunk_buffer(self):
        tar = tar_of([("a.txt", b"abc")])
        env = {"QB_FAIL_ALLOC_SIZE": "8192", "QB_FAIL_ALLOC_AT": "1"}
        message = b"\nquellbox: error - can't allocate memory"
        for args, body in ((["a.tar"], PLAIN + message),
                           (["-l", "a.tar"], PLAIN + LISTING_HEADER + message + LISTING_FOOTER)):
            with self.subTest(args=args):
                r = run(args, inputs={"a.tar": tar}, faults=True, env=env)
                self.assertEqual(r.status, 0)
                self.assertEqual(r.body(), body)
                self.assertEqual(set(r.files), {"a.tar"})


if __name__ == "__main__":
    unittest.main()
