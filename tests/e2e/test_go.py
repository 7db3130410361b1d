"""Archives written by Go's compress/gzip and archive/tar (go_producer.go,
built at test time with the standard library only): -t, -d, extraction and
listing at levels -2 (Huffman only), 1, 6 and 9, on small and on repetitive
inputs. Repetitive text at levels 5 to 9 gives blocks whose one distance
code has one bit while HDIST counts unused codes before it."""

import os
import random
import shutil
import subprocess
import tempfile
import unittest

from harness import LISTING_FOOTER, LISTING_HEADER, run

HERE = os.path.dirname(os.path.abspath(__file__))
VALID = b"\rArchive has valid crc32.\n"
# Go writes no name and no time, and 255 for the platform.
GO_LINE = b"Archive  created 01-01-1980 00:00 on unknown (0xFF) platform\n"
LEVELS = (-2, 1, 6, 9)

PRODUCER = None
WORK = None


def setUpModule():
    global PRODUCER, WORK
    go = shutil.which("go")
    if go is None:
        raise unittest.SkipTest("missing tools: go")
    WORK = tempfile.mkdtemp(prefix="qb-go-")
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": WORK,
        "GOCACHE": os.path.join(WORK, "cache"),
        "GOPATH": os.path.join(WORK, "gopath"),
        "GOPROXY": "off",
        "GOFLAGS": "",
        "GOTOOLCHAIN": "local",
        "CGO_ENABLED": "0",
    }
    PRODUCER = os.path.join(WORK, "go_producer")
    subprocess.run([go, "build", "-o", PRODUCER, os.path.join(HERE, "go_producer.go")],
                   cwd=WORK, env=env, check=True, stdout=subprocess.DEVNULL)


def tearDownModule():
    if WORK:
        shutil.rmtree(WORK, ignore_errors=True)


def inputs():
    rnd = random.Random(1952)
    words = [b"go", b"gzip", b"layer", b"the", b"image", b"of", b"a", b"tar", b"\n"]
    return {
        "empty": b"",
        "one byte": b"x",
        "small": b"hello, quellbox\n",
        "short repetitive": b"hello world repetitive text line\n" * 100,
        "repetitive": b"hello world repetitive text line\n" * 2000,
        "repeated pair": b"ab\n" * 30000,
        "repeated digits": b"0123456789\n" * 2000,
        "fox": b"the quick brown fox jumps over the lazy dog\n" * 3000,
        "one repeated byte": b"a" * 100000,
        "text": b" ".join(rnd.choice(words) for _ in range(60000)),
    }


def go_gzip(data, level):
    return subprocess.run([PRODUCER, "gzip", str(level)], input=data, check=True,
                          stdout=subprocess.PIPE).stdout


class GoGzip(unittest.TestCase):
    def test_every_level_tests_valid_and_decompresses_to_the_input(self):
        for name, data in inputs().items():
            for level in LEVELS:
                with self.subTest(data=name, level=level):
                    archive = go_gzip(data, level)
                    self.assertEqual(subprocess.run(["gzip", "-dc"], input=archive, check=True,
                                                    stdout=subprocess.PIPE).stdout, data)
                    r = run(["-t", "a.gz"], inputs={"a.gz": archive})
                    self.assertEqual((r.status, r.stderr), (0, b""))
                    self.assertEqual(r.body(), GO_LINE + b" Testing a.gz ...\n" + VALID)
                    r = run(["-d", "a.gz", "out.bin"], inputs={"a.gz": archive})
                    self.assertEqual(r.status, 0)
                    self.assertNotIn(b"quellbox:", r.body())
                    self.assertEqual(r.files["out.bin"], data)


class GoTar(unittest.TestCase):
    # Member names that are DOS names already, so each is made as it stands.
    FILES = [("go/small.txt", "small"), ("go/repeat.txt", "repetitive"),
             ("go/empty", "empty"), ("go/short", "short repetitive"), ("go/text.doc", "text")]

    def archive(self, level, src):
        args = [PRODUCER, "tgz", str(level), "go/=-"]
        for member, key in self.FILES:
            args.append("%s=%s" % (member, os.path.join(src, key)))
        return subprocess.run(args, check=True, stdout=subprocess.PIPE).stdout

    def test_every_level_extracts_and_lists_every_member(self):
        data = inputs()
        src = tempfile.mkdtemp(prefix="qb-go-src-")
        try:
            for key, value in data.items():
                with open(os.path.join(src, key), "wb") as fh:
                    fh.write(value)
            # 2001-02-03 04:05:06 UTC shows as 02-02-2001 20:05 with TZ unset.
            extracted = b" Creating directory: go OK   \n" + b"".join(
                b" Extracting %s OK   \n" % m.encode() for m, _ in self.FILES)
            listed = b" <DIR>  02-02-2001 20:05 go\n" + b"".join(
                b"%d\t02-02 2001 20:05 %s \n" % (len(data[k]), m.encode()) for m, k in self.FILES)
            for level in LEVELS:
                with self.subTest(level=level):
                    packed = self.archive(level, src)
                    r = run(["a.tgz"], inputs={"a.tgz": packed})
                    self.assertEqual(r.status, 0)
                    self.assertEqual(r.body(), GO_LINE + extracted)
                    expected = {m: data[k] for m, k in self.FILES}
                    expected.update({"go": None, "a.tgz": packed})
                    self.assertEqual(r.files, expected)
                    r = run(["-l", "a.tgz"], inputs={"a.tgz": packed})
                    self.assertEqual(r.status, 0)
                    self.assertEqual(r.body(), GO_LINE + LISTING_HEADER + listed + LISTING_FOOTER)
                    r = run(["-t", "a.tgz"], inputs={"a.tgz": packed})
                    self.assertEqual(r.body(), GO_LINE + b" Testing a.tgz ...\n" + VALID)
        finally:
            shutil.rmtree(src, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
