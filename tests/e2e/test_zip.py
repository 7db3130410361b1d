"""ZIP archives: the local header, its refusals, and every run mode on entries
made by real tools, compared with the same tar in gzip form."""

import io
import os
import shutil
import struct
import subprocess
import tempfile
import unittest
import zipfile
import zlib

import harness
from harness import abort_lines, run

NOT_SUPPORTED = b"\nquellbox: error - not a supported archive type\n"
SUMMER_1997 = 868000000


def make_tree(root):
    files = {
        "docs/readme.txt": b"Read me first.\r\nThen the rest.\r\n" * 40,
        "data.bin": os.urandom(40000),
        "src/main.c": b"int main(void) { return 0; }\n",
        "big.txt": b"".join(b"line %06d of a long text file\n" % i for i in range(9000)),
        "empty.txt": b"",
    }
    for rel, data in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as fh:
            fh.write(data)
    return files


def patched(data, offset, fmt, value):
    return data[:offset] + struct.pack(fmt, value) + data[offset + struct.calcsize(fmt):]


def first_line_end(body):
    return body.index(b"\n") + 1


def with_crc(prefix, target):
    """`prefix` and 4 more bytes chosen so that the CRC-32 of the whole is
    `target`. The CRC is affine over GF(2) in the appended bits, so the
    bytes solve a 32x32 linear system."""
    base = zlib.crc32(prefix + b"\0\0\0\0")
    basis = {}  # leading bit -> (CRC change, appended bits that make it)
    for bit in range(32):
        change = zlib.crc32(prefix + (1 << bit).to_bytes(4, "little")) ^ base
        made = 1 << bit
        for lead in range(31, -1, -1):
            if not change >> lead & 1:
                continue
            if lead not in basis:
                basis[lead] = (change, made)
                break
            change ^= basis[lead][0]
            made ^= basis[lead][1]
    want, made = target ^ base, 0
    for lead in range(31, -1, -1):
        if want >> lead & 1:
            want ^= basis[lead][0]
            made ^= basis[lead][1]
    data = prefix + made.to_bytes(4, "little")
    assert zlib.crc32(data) == target
    return data


def streamed_zip(data, name="t.tar"):
    """A ZIP written to a stream that cannot seek: Python's zipfile then puts
    the CRC and sizes in a data descriptor (with its signature) after the data."""
    class Unseekable(io.RawIOBase):
        def __init__(self):
            self.data = b""

        def writable(self):
            return True

        def write(self, b):
            self.data += bytes(b)
            return len(b)

    sink = Unseekable()
    with zipfile.ZipFile(sink, "w", zipfile.ZIP_DEFLATED) as zf:
        with zf.open(name, "w") as member:
            member.write(data)
    return sink.data


DESCRIPTOR_SIGNATURE = 0x08074B50


def descriptor_at(archive):
    """Offset of the 16-byte data descriptor of a one-entry streamed ZIP:
    right before the central directory, which the end record locates."""
    end = archive.rindex(b"PK\x05\x06")
    at = struct.unpack("<I", archive[end + 16:end + 20])[0] - 16
    assert struct.unpack("<I", archive[at:at + 4])[0] == DESCRIPTOR_SIGNATURE
    return at


def without_descriptor_signature(archive):
    """The same streamed ZIP with the optional signature of its data
    descriptor taken out, and the central directory moved to match."""
    at = descriptor_at(archive)
    end = archive.rindex(b"PK\x05\x06")
    archive = archive[:at] + archive[at + 4:]
    return patched(archive, end - 4 + 16, "<I", at + 12)


class Producers(unittest.TestCase):
    """Every producer's ZIP behaves in every mode like the same tar gzipped."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="qb-zip-")
        tree = os.path.join(cls.work, "tree")
        os.makedirs(tree)
        make_tree(tree)
        tar_opts = "--format=ustar --sort=name --owner=0 --group=0 --mtime=@%d" % SUMMER_1997
        harness.sh("tar cf ../t.tar %s docs src data.bin big.txt empty.txt" % tar_opts, cwd=tree)
        with open(os.path.join(cls.work, "t.tar"), "rb") as fh:
            cls.tar = fh.read()
        cls.tgz = harness.sh("gzip -n -c t.tar", cwd=cls.work)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    MODES = [[], ["-l"], ["-t"], ["-d", "arch", "out.tar"]]

    def args(self, mode):
        return mode if "-d" in mode else mode + ["arch"]

    def check_like_gzip(self, archive, head):
        """`head` is what the ZIP front end prints; the rest must equal the gzip run."""
        for mode in self.MODES:
            with self.subTest(mode=mode):
                ref = run(self.args(mode), inputs={"arch": self.tgz})
                got = run(self.args(mode), inputs={"arch": archive})
                self.assertEqual(got.status, 0)
                self.assertEqual(got.status, ref.status)
                ref_body = ref.body()
                self.assertEqual(got.body(), head + ref_body[first_line_end(ref_body):])
                self.assertEqual(got.stderr, ref.stderr)
                ref.files.pop("arch")
                got.files.pop("arch")
                self.assertEqual(got.files, ref.files)
                if mode == ["-t"]:
                    self.assertTrue(got.stdout.endswith(b"\rArchive has valid crc32.\n"))
                if mode and mode[0] == "-d":
                    self.assertEqual(got.files["out.tar"], self.tar)

    @harness.need("zip")
    def test_info_zip_from_a_file(self):
        harness.sh("rm -f z.zip && zip -q z.zip t.tar", cwd=self.work)
        with open(os.path.join(self.work, "z.zip"), "rb") as fh:
            archive = fh.read()
        # A file entry from zip carries an extra field but no descriptor.
        self.assertEqual(struct.unpack("<H", archive[6:8])[0] & 8, 0)
        self.assertGreater(struct.unpack("<H", archive[28:30])[0], 0)
        self.check_like_gzip(archive, b"ZIP Archive containing t.tar created on MS-DOS platform\n")

    @harness.need("zip", "tar")
    def test_info_zip_from_a_pipe_has_a_descriptor(self):
        archive = harness.sh("cat t.tar | zip -q - - | cat", cwd=self.work)
        self.assertEqual(struct.unpack("<H", archive[6:8])[0] & 8, 8)
        extra = struct.unpack("<H", archive[28:30])[0]
        self.check_like_gzip(archive, b"ZIP Archive containing - created on MS-DOS platform (Tar-style)\n"
                             b"\nquellbox: warning -  %d bytes extra field ignored\n" % extra)

    def test_python_zipfile_deflated(self):
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as zf:
            zf.writestr("t.tar", self.tar)
        self.check_like_gzip(buf.getvalue(), b"ZIP Archive containing t.tar created on MS-DOS platform\n")

    def test_python_zipfile_streamed_with_descriptor(self):
        archive = streamed_zip(self.tar)
        self.assertEqual(struct.unpack("<H", archive[6:8])[0] & 8, 8)
        self.check_like_gzip(archive, b"ZIP Archive containing t.tar created on MS-DOS platform (Tar-style)\n"
                             b"\nquellbox: warning -  0 bytes extra field ignored\n")

    def test_descriptor_without_its_signature(self):
        archive = without_descriptor_signature(streamed_zip(self.tar))
        with zipfile.ZipFile(io.BytesIO(archive)) as zf:
            self.assertEqual(zf.read("t.tar"), self.tar)  # still a sound ZIP to Python
        self.check_like_gzip(archive, b"ZIP Archive containing t.tar created on MS-DOS platform (Tar-style)\n"
                             b"\nquellbox: warning -  0 bytes extra field ignored\n")

    @harness.need("7zz")
    def test_7zz_deflate(self):
        harness.sh("rm -f s.zip && 7zz a -bso0 -tzip -mm=Deflate -mx=9 s.zip t.tar", cwd=self.work)
        with open(os.path.join(self.work, "s.zip"), "rb") as fh:
            archive = fh.read()
        self.check_like_gzip(archive, b"ZIP Archive containing t.tar created on MS-DOS platform\n")


def small_zip(data=b"hello\n" * 100, name="t.tar", method=zipfile.ZIP_DEFLATED):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", method) as zf:
        zf.writestr(name, data)
    return buf.getvalue()


class Refusals(unittest.TestCase):
    def refuse(self, archive, out, err=b""):
        for args in (["a.zip"], ["-t", "a.zip"], ["-l", "a.zip"], ["-d", "a.zip", "out"]):
            with self.subTest(args=args):
                r = run(args, inputs={"a.zip": archive})
                self.assertEqual(r.status, 255)
                self.assertEqual(r.body(), out)
                self.assertEqual(r.stderr, err)
                self.assertEqual(set(r.files), {"a.zip"})

    def test_stored_entry_is_refused(self):
        self.refuse(small_zip(method=zipfile.ZIP_STORED),
                    b"\nquellbox: error - unstore not supported, use unzip to extract\n")

    def test_methods_other_than_deflate_are_refused_with_their_texts(self):
        texts = {0: b"unstore", 1: b"unshrink", 2: b"unreduce", 3: b"unreduce", 4: b"unreduce",
                 5: b"unreduce", 6: b"exploding", 7: b"untokenizing", 9: b"zip compression type 9",
                 12: b"zip compression type 12", 65535: b"zip compression type -1"}
        base = small_zip()
        for method, text in texts.items():
            with self.subTest(method=method):
                r = run(["-t", "a.zip"], inputs={"a.zip": patched(base, 8, "<H", method)})
                self.assertEqual(r.status, 255)
                self.assertEqual(r.body(), b"\nquellbox: error - " + text +
                                 b" not supported, use unzip to extract\n")
                self.assertEqual(r.stderr, b"")

    def test_encrypted_entry_is_refused_before_its_method(self):
        base = small_zip()
        for method in (8, 0, 12):
            with self.subTest(method=method):
                archive = patched(patched(base, 6, "<H", 1), 8, "<H", method)
                self.refuse(archive, b"", b"\nquellbox: error - zip file is encrypted.\n")

    @harness.need("zip")
    def test_entry_encrypted_by_zip_is_refused(self):
        with tempfile.TemporaryDirectory() as work:
            with open(os.path.join(work, "t.tar"), "wb") as fh:
                fh.write(b"secret " * 500)
            archive = harness.sh("zip -q -P password - t.tar", cwd=work)
        self.refuse(archive, b"", b"\nquellbox: error - zip file is encrypted.\n")

    def test_header_cut_short_reads_as_a_stored_entry(self):
        self.refuse(b"PK\x03\x04", b"\nquellbox: error - unstore not supported, use unzip to extract\n")


class HeaderFields(unittest.TestCase):
    DATA = b"hello\n" * 100

    def test_host_system_names(self):
        base = small_zip(self.DATA)
        for code, text in ((0, b"MS-DOS"), (3, b"UNIX"), (4, b"unknown (0x4)"), (8, b"Z-System"),
                           (9, b"CP/M"), (12, b"unknown (0xC)"), (255, b"unknown (0xFF)")):
            with self.subTest(code=code):
                r = run(["-t", "a.zip"], inputs={"a.zip": base[:5] + bytes([code]) + base[6:]})
                self.assertEqual(r.status, 0)
                self.assertEqual(r.body(), b"ZIP Archive containing t.tar created on " + text +
                                 b" platform\n Testing a.zip ...\n\rArchive has valid crc32.\n")

    def test_long_name_and_extra_field_are_skipped(self):
        name = "n" * 400
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as zf:
            info = zipfile.ZipInfo(name)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.extra = struct.pack("<HH", 0xCAFE, 3000) + b"x" * 3000
            zf.writestr(info, self.DATA)
        r = run(["-d", "a.zip", "out"], inputs={"a.zip": buf.getvalue()})
        self.assertEqual(r.status, 0)
        self.assertTrue(r.body().startswith(b"ZIP Archive containing " + b"n" * 259 +
                                            b" created on MS-DOS platform\n"), r.body()[:400])
        self.assertEqual(r.files.get("out"), self.DATA)

    def test_empty_name(self):
        archive = small_zip(self.DATA)
        archive = patched(archive, 26, "<H", 0)[:30] + archive[35:]  # drop the 5-byte name
        r = run(["-t", "a.zip"], inputs={"a.zip": archive})
        self.assertEqual(r.body(), b"ZIP Archive containing  created on MS-DOS platform\n"
                         b" Testing a.zip ...\n\rArchive has valid crc32.\n")

    def test_descriptor_crc_with_and_without_its_signature(self):
        # Contents whose CRC-32 equals the signature value: a descriptor that
        # starts with that value may or may not have a signature.
        tricky = with_crc(self.DATA, DESCRIPTOR_SIGNATURE)
        valid = b" Testing a.zip ...\n\rArchive has valid crc32.\n"
        broken = b"\nquellbox: warning - broken file(s), crc32 error!\n"
        for what, data in (("ordinary", self.DATA), ("CRC equal to the signature", tricky)):
            signed = streamed_zip(data)
            bare = without_descriptor_signature(signed)
            crc_at = descriptor_at(signed) + 4
            for form, archive, at in (("signature", signed, crc_at), ("no signature", bare, crc_at - 4)):
                self.assertEqual(struct.unpack("<I", archive[at:at + 4])[0], zlib.crc32(data))
                cases = [("sound", archive, valid)]
                # A damaged CRC behind the signature still leaves the signature,
                # which is the CRC: that one matches by either reading.
                if not (data is tricky and archive is signed):
                    damaged = patched(archive, at, "<I", zlib.crc32(data) ^ 0x10)
                    cases.append(("damaged", damaged, broken))
                for state, arch, tail in cases:
                    with self.subTest(what=what, form=form, state=state):
                        r = run(["-t", "a.zip"], inputs={"a.zip": arch})
                        self.assertEqual(r.status, 0)
                        self.assertTrue(r.body().endswith(tail), r.body())
                        self.assertEqual(r.body().count(b"crc32"), 1)
                        r = run(["-d", "a.zip", "out"], inputs={"a.zip": arch})
                        self.assertEqual(r.files["out"], data)
                        self.assertEqual(r.body().endswith(broken), state == "damaged")

    def test_damaged_crc_in_the_header_is_reported(self):
        archive = small_zip(self.DATA)
        archive = patched(archive, 14, "<I", zlib.crc32(self.DATA) ^ 1)
        r = run(["-t", "a.zip"], inputs={"a.zip": archive})
        self.assertEqual(r.status, 0)
        self.assertTrue(r.body().endswith(b"\nquellbox: warning - broken file(s), crc32 error!\n"))

    def test_name_length_past_the_end_of_the_file(self):
        archive = patched(small_zip(self.DATA), 26, "<H", 65535)[:40]
        r = run(["-t", "a.zip"], inputs={"a.zip": archive})
        self.assertEqual(r.status, 2)
        self.assertEqual(r.body(), b"ZIP Archive containing " + archive[30:40] +
                         b" created on MS-DOS platform\n Testing a.zip ...\n"
                         b"\nquellbox: error - unexpected end of file." + abort_lines(2))
        self.assertEqual(r.stderr, b"")


if __name__ == "__main__":
    unittest.main()
