"""The CRC verdict after a decoding failure: the bytes that follow the point
of failure are still read as the stored CRC, and may happen to equal the CRC
and size of what was delivered before it. A broken stream is never reported
valid for that: -t, -l, extraction and -d all end with the crc32 warning."""

import io
import struct
import tarfile
import unittest
import zlib

from harness import LISTING_FOOTER, run

VALID = b"\rArchive has valid crc32.\n"
BROKEN = b"\nquellbox: warning - broken file(s), crc32 error!\n"
ENGINE = b"\nquellbox: decompression engine error - bad compressed data.\n"

# A final block of the reserved type 3, alone in its byte: decoding fails as
# soon as the block header is read, with that byte taken.
RESERVED_BLOCK = b"\x07"


def gzip_header():
    return bytes([0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3])


def trailer_of(data):
    return struct.pack("<II", zlib.crc32(data), len(data) & 0xFFFFFFFF)


def one_window_tar():
    """A tar of exactly 32768 bytes: one member and a zero block."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        info = tarfile.TarInfo("window.txt")
        body = b"".join(b"line %05d\n" % i for i in range(3175))[:31744]
        info.size = len(body)
        info.mtime = 868000000
        tar.addfile(info, io.BytesIO(body))
    data = out.getvalue()[:32768]
    assert len(data) == 32768
    return data


def stored_block(data, final=False):
    """A stored block of `data` (at most 65535 bytes), starting on a byte."""
    n = len(data)
    return bytes([1 if final else 0]) + struct.pack("<HH", n, n ^ 0xFFFF) + data


def zip_entry(deflate, crc, descriptor=None):
    """A ZIP local header for `deflate`, with the CRC field `crc`; with a
    descriptor (bytes that follow the data), flag bit 3 is set."""
    flags = 0x0008 if descriptor is not None else 0
    name = b"a.tar"
    header = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, flags, 8, 0, 0x21, crc, len(deflate), 0,
                         len(name), 0) + name
    return header + deflate + (descriptor or b"")


def descriptor_of(data):
    return struct.pack("<IIII", 0x08074B50, zlib.crc32(data), 0, len(data))


def cases():
    """(what, archive name, archive, bytes delivered before the failure)."""
    window = one_window_tar()
    fail_after_window = stored_block(window) + RESERVED_BLOCK
    good = zlib.compressobj(6, zlib.DEFLATED, 31)
    first_member = good.compress(window) + good.flush()
    return [
        ("gzip: failure at once, eight zero bytes after it", "a.gz",
         gzip_header() + RESERVED_BLOCK + trailer_of(b""), b""),
        ("gzip: failure after a full window, its CRC and size after it", "a.gz",
         gzip_header() + fail_after_window + trailer_of(window), window),
        ("gzip: a second member failing at once, zeros after it", "a.gz",
         first_member + gzip_header() + RESERVED_BLOCK + trailer_of(b""), window),
        ("zip: failure at once, the local header's CRC 0", "a.zip",
         zip_entry(RESERVED_BLOCK, 0), b""),
        ("zip: failure after a full window, its CRC in the local header", "a.zip",
         zip_entry(fail_after_window, zlib.crc32(window)), window),
        ("zip with descriptor: failure at once, a descriptor of CRC 0 after it", "a.zip",
         zip_entry(RESERVED_BLOCK, 0, descriptor_of(b"")), b""),
        ("zip with descriptor: failure after a full window, its descriptor after it", "a.zip",
         zip_entry(fail_after_window, 0, descriptor_of(window)), window),
    ]


class CoincidentalTrailers(unittest.TestCase):

    def test_testing_never_calls_a_broken_stream_valid(self):
        for what, name, archive, _ in cases():
            with self.subTest(what):
                r = run(["-t", name], inputs={name: archive})
                self.assertEqual(r.status, 0)
                self.assertNotIn(VALID, r.stdout)
                self.assertTrue(r.stdout.endswith(b" Testing %s ...\n" % name.encode() + ENGINE + BROKEN)
                                or r.stdout.endswith(ENGINE + BROKEN), r.stdout[-300:])
                self.assertEqual(r.stdout.count(BROKEN), 1)
                self.assertEqual(r.stderr, b"")

    def test_listing_extraction_and_decompression_end_with_the_warning(self):
        for what, name, archive, delivered in cases():
            for mode in (["-l"], ["-y"], ["-d"]):
                with self.subTest(what, mode=mode[0]):
                    args = mode + [name] + (["out.bin"] if mode == ["-d"] else [])
                    r = run(args, inputs={name: archive})
                    self.assertEqual(r.status, 0)
                    if mode == ["-l"]:
                        self.assertTrue(r.stdout.endswith(ENGINE + BROKEN + LISTING_FOOTER), r.stdout[-300:])
                    elif mode == ["-d"]:
                        self.assertTrue(r.stdout.endswith(ENGINE + BROKEN), r.stdout[-300:])
                        # The bytes delivered before the failure are written.
                        self.assertEqual(r.files.get("out.bin"), delivered)
                    else:
                        self.assertTrue(r.stdout.endswith(ENGINE + BROKEN), r.stdout[-300:])
                        if delivered:
                            # What was delivered before the failure stays extracted.
                            self.assertEqual(r.files.get("window.txt"), delivered[512:512 + 31744])
                    self.assertEqual(r.stdout.count(BROKEN), 1)

    def test_an_intact_stream_of_the_same_bytes_is_still_valid(self):
        window = one_window_tar()
        for name, archive in (("a.gz", gzip_header() + stored_block(window, final=True) + trailer_of(window)),
                              ("a.zip", zip_entry(stored_block(window, final=True), zlib.crc32(window)))):
            with self.subTest(name):
                r = run(["-t", name], inputs={name: archive})
                self.assertEqual(r.status, 0)
                self.assertTrue(r.stdout.endswith(VALID), r.stdout[-300:])
                self.assertNotIn(ENGINE, r.stdout)


if __name__ == "__main__":
    unittest.main()
