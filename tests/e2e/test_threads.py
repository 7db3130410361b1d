"""Decoding beside the sink against the single-threaded reference.

Every archive here is run twice, once with decoding on a helper thread
(QUELLBOX_THREADS=2 starts one even on a single processor) and once with
QUELLBOX_THREADS=1, and the two runs must agree byte for byte: exit status,
standard output and error, what reached the terminal, and every file made.
The archives are valid, damaged, cut short, answered at prompts on a
pseudo-terminal, stopped by a full disk or by the break key.
"""

import io
import os
import random
import signal
import tarfile
import time
import unittest
import zlib

import harness
from fixtures import tar_of
from harness import run

SUMMER_1997 = 868000000
THREADED = {"QUELLBOX_THREADS": "2"}
SINGLE = {"QUELLBOX_THREADS": "1"}


def gzip_of(data, level=6):
    z = zlib.compressobj(level, zlib.DEFLATED, 31)
    return z.compress(data) + z.flush()


def tree(seed, files=40):
    """Members of many sizes: text, random bytes, zero runs, directories,
    empty files and names that map to the same DOS name."""
    rng = random.Random(seed)
    members = [("top/", b""), ("top/sub/", b"")]
    for i in range(files):
        kind = i % 5
        size = rng.choice([0, 1, 511, 512, 513, 2048, 5000, 40000, 150000])
        if kind == 0:
            data = bytes(rng.choice(b"abc de\n") for _ in range(size))
        elif kind == 1:
            data = rng.randbytes(size)
        elif kind == 2:
            data = bytes(size)
        elif kind == 3:
            data = (b"pattern%d " % i) * (size // 9 + 1)
        else:
            data = rng.randbytes(size // 4) + bytes(size - size // 4)
        folder = "top/sub/" if i % 3 == 0 else "top/"
        members.append(("%slongfilename%02d.text" % (folder, i), data))
    return members


class Differential(unittest.TestCase):
    def compare(self, args, inputs, faults=False, env=None, **kw):
        """Runs both ways and expects the same outcome; returns it."""
        results = []
        for way in (SINGLE, THREADED):
            environment = dict(way)
            environment.update(env or {})
            results.append(run(args, inputs=inputs, env=environment, faults=faults,
                               timeout=60, **kw))
        single, threaded = results
        self.assertFalse(single.timed_out or threaded.timed_out)
        self.assertEqual(threaded.status, single.status)
        self.assertEqual(threaded.stdout, single.stdout)
        self.assertEqual(threaded.stderr, single.stderr)
        self.assertEqual(threaded.screen, single.screen)
        self.assertEqual(sorted(threaded.files), sorted(single.files))
        for name in single.files:
            self.assertEqual(threaded.files[name], single.files[name], name)
        return single


class Archives(Differential):
    def test_valid_archives_in_every_mode(self):
        tar = tar_of(tree(1))
        cases = [
            (["-y", "a.tgz"], {"a.tgz": gzip_of(tar)}),
            (["-y", "a.tgz", "*.tex"], {"a.tgz": gzip_of(tar, 1)}),
            (["-l", "a.tgz"], {"a.tgz": gzip_of(tar, 9)}),
            (["-d", "a.tgz", "out.tar"], {"a.tgz": gzip_of(tar)}),
            (["-y", "a.tar"], {"a.tar": tar}),
        ]
        for args, inputs in cases:
            with self.subTest(args=args):
                r = self.compare(args, inputs)
                self.assertEqual(r.status, 0)
        # The reference itself is right: the files are the members.
        r = self.compare(["-y", "a.tgz"], {"a.tgz": gzip_of(tar)})
        self.assertIn(b"OK   \n", r.stdout)
        self.assertNotIn(b"error", r.stdout)

    def test_a_large_archive_passes_many_times_through_the_ring(self):
        rng = random.Random(5)
        members = [("m%d.bin" % i, rng.randbytes(1 << 20) + bytes(3 << 20)) for i in range(3)]
        r = self.compare(["-y", "big.tgz"], {"big.tgz": gzip_of(tar_of(members), 1)})
        self.assertEqual(r.status, 0)
        for name, data in members:
            self.assertEqual(r.files[name], data)

    def test_the_writing_side_far_behind_the_decoder(self):
        # Thousands of small files: creating them takes far longer than
        # decoding them, so the decoder waits with whole windows on their
        # way; none may be written again before the files have them.
        rng = random.Random(6)
        members = [("d%d/f%04d.txt" % (i // 500, i), b"%d " % i * rng.randrange(1, 300))
                   for i in range(3000)]
        for level in (1, 9):
            with self.subTest(level=level):
                r = self.compare(["-y", "small.tgz"], {"small.tgz": gzip_of(tar_of(members), level)})
                self.assertEqual(r.status, 0)
                for name, data in members[::97]:
                    self.assertEqual(r.files[name], data)

    def test_damaged_and_cut_archives_stop_alike(self):
        tar = tar_of(tree(2))
        good = gzip_of(tar)
        rng = random.Random(9)
        for round in range(14):
            bad = bytearray(good)
            if round % 2 == 0:
                for _ in range(1 + round % 3):
                    at = rng.randrange(20, len(good) - 8)
                    bad[at] ^= 1 << rng.randrange(8)
            else:
                bad = bad[:rng.randrange(20, len(good))]
            for mode in (["-y"], ["-l"]):
                with self.subTest(round=round, mode=mode):
                    self.compare(mode + ["a.tgz"], {"a.tgz": bytes(bad)})

    def test_wrong_stored_crc_is_reported_after_the_last_member(self):
        data = bytearray(gzip_of(tar_of(tree(3, files=10))))
        data[-8] ^= 0x40
        r = self.compare(["-y", "a.tgz"], {"a.tgz": bytes(data)})
        self.assertTrue(r.stdout.endswith(b"OK   \n\nquellbox: warning - broken file(s), crc32 error!\n"),
                        r.stdout[-200:])


    def test_archives_of_several_gzip_members(self):
        tar = tar_of(tree(12, files=16))
        third = len(tar) // 3 // 512 * 512
        members = [gzip_of(tar[:third]), gzip_of(tar[third:2 * third], 1), gzip_of(tar[2 * third:], 9)]
        whole = b"".join(members)
        broken = bytearray(whole)
        broken[len(members[0]) - 6] ^= 1  # the first member's stored CRC
        cut = whole[:len(members[0]) + len(members[1]) // 2]
        # Many short members, cut at 512-byte steps that are not whole
        # 2048-byte pieces, behind small files that keep the writing side
        # busy: each member starts its window where the last one's bytes
        # may still be on their way.
        small = tar_of(tree(13, files=60))
        rng = random.Random(13)
        cuts = sorted({rng.randrange(1, len(small) // 512) * 512 for _ in range(40)})
        many = b"".join(gzip_of(small[a:b], 1 + i % 9)
                        for i, (a, b) in enumerate(zip([0] + cuts, cuts + [len(small)])))
        for name, data in (("whole", whole), ("broken", bytes(broken)), ("cut", cut),
                           ("many", many)):
            for mode in (["-y"], ["-l"]):
                with self.subTest(archive=name, mode=mode):
                    self.compare(mode + ["a.tgz"], {"a.tgz": data})
        r = self.compare(["-d", "a.tgz", "out"], {"a.tgz": whole})
        self.assertEqual(r.files["out"], tar)
        r = self.compare(["-d", "a.tgz", "out"], {"a.tgz": many})
        self.assertEqual(r.files["out"], small)


class Prompts(Differential):
    def test_overwrite_prompts_answered_on_a_terminal(self):
        members = tree(4, files=12)
        tgz = gzip_of(tar_of(members))
        existing = {"a.tgz": tgz}
        names = [n for n, _ in members if not n.endswith("/")]
        for name in names[:4]:
            existing[name.replace("longfilename", "longfile").replace(".text", ".tex")] = b"old"
        # Every question is answered in turn: No, Yes, Skip all the rest.
        script = [(b"overwrite", b"n"), (b"overwrite", b"y"), (b"overwrite", b"s")]
        self.compare(["a.tgz"], existing, tty=True, script=script)

    def test_quit_at_a_prompt_discards_what_was_decoded_beyond_it(self):
        members = tree(6, files=30)
        tgz = gzip_of(tar_of(members))
        first = [n for n, _ in members if not n.endswith("/")][0]
        existing = {"a.tgz": tgz, first.replace("longfilename", "longfile").replace(".text", ".tex"): b"old"}
        r = self.compare(["a.tgz"], existing, tty=True, script=[(b"overwrite", b"q")])
        self.assertEqual(r.status, 2)

    @unittest.skipIf(harness.RUNNER and os.path.basename(harness.RUNNER[0]) == "qemu-i386",
                     "qemu-i386 keeps one descriptor table for all threads: back from the "
                     "signal handler, the main thread finds the decoding thread's thread-local data")
    def test_break_key_at_a_prompt(self):
        members = tree(7, files=30)
        tgz = gzip_of(tar_of(members))
        first = [n for n, _ in members if not n.endswith("/")][0]
        existing = {"a.tgz": tgz, first.replace("longfilename", "longfile").replace(".text", ".tex"): b"old"}
        r = self.compare(["a.tgz"], existing, tty=True, script=[(b"overwrite", signal.SIGINT)])
        self.assertEqual(r.status, 2)

    def test_damaged_header_prompt(self):
        rng = random.Random(8)
        members = [("f%d.txt" % i, rng.randbytes(300 * i)) for i in range(8)]
        tar = bytearray(tar_of(members))
        tar[512 * 3 + 2] ^= 0x20  # a name byte of the third header: its checksum fails
        self.compare(["a.tgz"], {"a.tgz": gzip_of(bytes(tar))}, tty=True,
                     script=[(b"skip to next block", b"a")])


class Counts(Differential):
    """The count that a stop prints holds what the sink met before the stop
    and nothing the decoder met ahead of it, however far ahead it ran."""

    @staticmethod
    def cut_archive(members):
        tgz = gzip_of(tar_of(members))
        return tgz[:len(tgz) * 3 // 4]  # inside the last member's data

    def test_quit_at_a_prompt_while_the_decoder_meets_the_end(self):
        big = random.Random(12).randbytes(80000)
        cut = self.cut_archive([("f", b"abc"), ("big.bin", big)])
        for delay in (0, 0.2, 0.5):
            def answer(tty, delay=delay):
                time.sleep(delay)
                tty.type(b"q")

            with self.subTest(delay=delay):
                r = self.compare(["a.tgz"], {"a.tgz": cut, "f": b"old"}, tty=True,
                                 script=[(harness.KEY_READ, answer)])
                self.assertEqual(r.status, 2)
                self.assertTrue(r.stdout.endswith(harness.abort_lines(1)), r.stdout[-200:])

    def test_errors_the_sink_meets_before_the_end_are_counted(self):
        big = random.Random(13).randbytes(80000)
        cut = self.cut_archive([("q/big.bin", big)])
        r = self.compare(["a.tgz"], {"a.tgz": cut, "q": b"a file"})
        self.assertEqual(r.status, 2)
        self.assertIn(b"can't create file, skipping q/big.bin", r.stdout)
        self.assertTrue(r.stdout.endswith(b"\nquellbox: error - unexpected end of file."
                                          + harness.abort_lines(3)), r.stdout[-200:])


class Stops(Differential):
    def test_disk_full_at_many_points(self):
        tar = tar_of(tree(10, files=20))
        tgz = gzip_of(tar)
        total = len(tar)
        for limit in (0, 1, 4096, total // 7, total // 3, total // 2):
            with self.subTest(limit=limit):
                r = self.compare(["-y", "a.tgz"], {"a.tgz": tgz}, faults=True,
                                 env={"QB_FAIL_WRITE_AFTER": str(limit)})
                self.assertEqual(r.status, 2)
        r = self.compare(["-d", "a.tgz", "out"], {"a.tgz": tgz}, faults=True,
                         env={"QB_FAIL_WRITE_AFTER": str(total // 2)})
        self.assertEqual(r.status, 2)

    def test_no_memory_for_a_decoding_table(self):
        tgz = gzip_of(tar_of(tree(11, files=10)))
        for at in (2, 3, 4, 6):
            with self.subTest(at=at):
                self.compare(["-y", "a.tgz"], {"a.tgz": tgz}, faults=True,
                             env={"QB_FAIL_ALLOC_AT": str(at)})


if __name__ == "__main__":
    unittest.main()
