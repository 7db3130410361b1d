"""The output name of -d is the user's own: devices, FIFOs and links there are
written as every program writes them, never replaced; and how a replaced
file is made (its mode at every instant, its name under signals) and how
deep missing directories are made."""

import gzip
import io
import os
import random
import select
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import unittest

import harness
from fixtures import tar_of
from harness import abort_lines, run

NEW = b"the decompressed contents\n" * 4000  # 104 KB: more than a pipe holds
IS_ROOT = hasattr(os, "geteuid") and os.geteuid() == 0
CANT = b"\nquellbox: error - can't create file, skipping out "
FULL = b"\nquellbox: error - can't write file, disk full?"


class Scratch:
    """A run directory with a sibling "outside" that holds a link target."""

    def __enter__(self):
        self.base = tempfile.mkdtemp(prefix="qb-user-")
        self.work = os.path.join(self.base, "work")
        self.outside = os.path.join(self.base, "outside")
        os.makedirs(self.work)
        os.makedirs(self.outside)
        with open(self.path("in.gz"), "wb") as fh:
            fh.write(gzip.compress(NEW))
        return self

    def __exit__(self, *exc):
        shutil.rmtree(self.base, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.work, name)

    def archive_untouched(self, test):
        with open(self.path("in.gz"), "rb") as fh:
            test.assertEqual(gzip.decompress(fh.read()), NEW)


def device(test, w, name, numbers):
    if not IS_ROOT:
        raise unittest.SkipTest("making a device node needs root (mknod)")
    os.mknod(w.path(name), 0o666 | stat.S_IFCHR, os.makedev(*numbers))
    return os.lstat(w.path(name))


def only_the_output_line(r):
    return r.body().split(b"\n", 1)[1]  # after the gzip header line


@harness.not_on_windows("POSIX device nodes, FIFOs, sockets and links (test_windows.py has NUL)")
class TheUsersOutputNameIsWrittenInto(unittest.TestCase):
    def run_d(self, w, timeout=20):
        return run(["-y", "-d", "in.gz", "out"], workdir=w.work, timeout=timeout)

    def test_a_device_is_written_into_and_stays(self):
        with Scratch() as w:
            before = device(self, w, "out", (1, 3))  # like /dev/null
            r = self.run_d(w)
            self.assertEqual(r.status, 0, r.stdout)
            self.assertEqual(only_the_output_line(r),
                             b" Decompression only: Extracting in.gz to out \n"
                             b"quellbox: file out exists - overwrite\n Overwritig out ")
            after = os.lstat(w.path("out"))
            self.assertTrue(stat.S_ISCHR(after.st_mode))
            self.assertEqual((after.st_ino, after.st_rdev), (before.st_ino, before.st_rdev))
            w.archive_untouched(self)

    def test_a_full_device_stops_the_run_as_a_full_disk(self):
        with Scratch() as w:
            before = device(self, w, "out", (1, 7))  # like /dev/full
            r = self.run_d(w)
            self.assertEqual(r.status, 2, r.stdout)
            self.assertTrue(r.stdout.endswith(b"\n Overwritig out " + FULL + abort_lines(2)), r.stdout)
            after = os.lstat(w.path("out"))
            self.assertTrue(stat.S_ISCHR(after.st_mode))
            self.assertEqual((after.st_ino, after.st_rdev), (before.st_ino, before.st_rdev))
            w.archive_untouched(self)

    def test_a_fifo_is_written_into_and_its_reader_gets_everything(self):
        with Scratch() as w:
            os.mkfifo(w.path("out"))
            got = []

            def reader():
                with open(w.path("out"), "rb") as fh:
                    got.append(fh.read())

            t = threading.Thread(target=reader, daemon=True)
            t.start()
            r = self.run_d(w)
            t.join(20)
            if t.is_alive():  # the program never opened it: let the reader go
                fd = os.open(w.path("out"), os.O_WRONLY | os.O_NONBLOCK)
                os.close(fd)
                t.join(5)
            self.assertFalse(r.timed_out)
            self.assertEqual(r.status, 0, r.stdout)
            self.assertEqual(got, [NEW])
            self.assertTrue(stat.S_ISFIFO(os.lstat(w.path("out")).st_mode))

    def test_a_link_is_followed_and_stays(self):
        cases = [
            # (what, link text, what the link's target holds before)
            ("link to a file", "../outside/target", b"old contents, longer than nothing" * 10000),
            ("link to nothing", "../outside/target", None),
            ("link to a link", "chain", b"old"),
        ]
        for what, text, old in cases:
            with self.subTest(what=what), Scratch() as w:
                target = os.path.join(w.outside, "target")
                if old is not None:
                    with open(target, "wb") as fh:
                        fh.write(old)
                    os.chmod(target, 0o640)
                if text == "chain":
                    os.symlink("../outside/target", w.path("chain"))
                os.symlink(text, w.path("out"))
                r = self.run_d(w)
                self.assertEqual(r.status, 0, r.stdout)
                self.assertTrue(os.path.islink(w.path("out")))
                self.assertEqual(os.readlink(w.path("out")), text)
                with open(target, "rb") as fh:
                    self.assertEqual(fh.read(), NEW)
                info = os.lstat(target)
                self.assertTrue(stat.S_ISREG(info.st_mode))
                if old is not None:
                    self.assertEqual(stat.S_IMODE(info.st_mode), 0o640)
                self.assertEqual(sorted(os.listdir(w.outside)), ["target"])

    def test_a_link_to_the_standard_output_writes_there(self):
        with Scratch() as w:
            os.symlink("/proc/self/fd/1", w.path("stdout"))  # as /dev/stdout is
            r = run(["-y", "-d", "in.gz", "stdout"], workdir=w.work)
            self.assertEqual(r.status, 0)
            # Written through standard output itself (the order of messages and
            # data: TheFileOfAStandardStreamIsWrittenThrough).
            self.assertIn(NEW, r.stdout)
            self.assertEqual(os.readlink(w.path("stdout")), "/proc/self/fd/1")

    def test_a_directory_link_in_the_users_path_is_followed(self):
        with Scratch() as w:
            os.symlink("../outside", w.path("there"))
            r = run(["-d", "in.gz", "there/out"], workdir=w.work)
            self.assertEqual(r.status, 0, r.stdout)
            with open(os.path.join(w.outside, "out"), "rb") as fh:
                self.assertEqual(fh.read(), NEW)

    def test_a_socket_is_refused_and_stays(self):
        with Scratch() as w:
            s = socket.socket(socket.AF_UNIX)
            s.bind(w.path("out"))
            s.close()
            r = self.run_d(w)
            self.assertEqual(r.status, 0)
            self.assertTrue(r.stdout.endswith(b"\n Overwritig out " + CANT), r.stdout)
            self.assertTrue(stat.S_ISSOCK(os.lstat(w.path("out")).st_mode))

    def test_the_archive_is_never_written_under_any_name(self):
        for what in ("link", "hard link", "absolute link"):
            with self.subTest(what=what), Scratch() as w:
                if what == "link":
                    os.symlink("in.gz", w.path("out"))
                elif what == "hard link":
                    os.link(w.path("in.gz"), w.path("out"))
                else:
                    os.symlink(os.path.join(w.work, "in.gz"), w.path("out"))
                r = self.run_d(w)
                self.assertEqual(r.status, 0)
                self.assertTrue(r.stdout.endswith(b"\n Overwritig out " + CANT), r.stdout)
                w.archive_untouched(self)


def with_bad_crc(gz):
    """The gzip member with its stored CRC-32 changed: the run then warns
    after the data."""
    return gz[:-8] + bytes([gz[-8] ^ 1]) + gz[-7:]


@harness.not_on_windows("POSIX descriptors and /dev/fd names")
class TheFileOfAStandardStreamIsWrittenThrough(unittest.TestCase):
    EARLIER = b"an earlier line of the log\n"
    WARNING = b"\nquellbox: warning - broken file(s), crc32 error!\n"

    def lines_until_data(self, w):
        """Banner and gzip header line of the run, as a run into a plain
        file prints them."""
        with open(w.path("plain"), "wb") as fh:
            fh.write(b"x")
        r = run(["-y", "-d", "in.gz", "plain"], workdir=w.work)
        return r.stdout[:r.stdout.index(b" Decompression only:")]

    def run_into_log(self, w, name, streams):
        with open(w.path("log.txt"), "wb") as fh:
            fh.write(self.EARLIER)
        with open(w.path("log.txt"), "ab") as log:
            out = log if streams in ("both", "stdout") else subprocess.PIPE
            err = {"both": subprocess.STDOUT, "pipe": subprocess.STDOUT, "stderr": log}.get(
                streams, subprocess.DEVNULL)
            p = subprocess.run(harness.command() + ["-y", "-d", "in.gz", name], cwd=w.work,
                               stdin=subprocess.DEVNULL, stdout=out, stderr=err, timeout=60)
        with open(w.path("log.txt"), "rb") as fh:
            return p, fh.read()

    def test_the_log_keeps_its_lines_and_gets_messages_and_data_in_order(self):
        cases = [
            # (output name, which streams the log holds)
            ("/dev/stdout", "both"),
            ("/dev/fd/1", "both"),
            ("/proc/self/fd/1", "both"),
            ("log.txt", "both"),
            ("log.txt", "stdout"),
            ("/dev/stderr", "stderr"),
            ("log.txt", "stderr"),
            ("/dev/stdout", "pipe"),  # the log is no stream's: a pipe is
        ]
        for name, streams in cases:
            with self.subTest(name=name, streams=streams), Scratch() as w:
                with open(w.path("in.gz"), "wb") as fh:
                    fh.write(with_bad_crc(gzip.compress(NEW)))
                before = self.lines_until_data(w)
                p, log = self.run_into_log(w, name, streams)
                self.assertEqual(p.returncode, 0)
                n = name.encode()
                messages = (b" Decompression only: Extracting in.gz to %s \nquellbox: file %s exists"
                            b" - overwrite\n Overwritig %s " % (n, n, n))
                if streams == "stderr":
                    # The messages go to standard output, elsewhere.
                    self.assertEqual(log, self.EARLIER + NEW)
                    self.assertEqual(p.stdout, before + messages + self.WARNING)
                elif streams == "pipe":
                    self.assertEqual(log, self.EARLIER)
                    self.assertEqual(p.stdout, before + messages + NEW + self.WARNING)
                else:
                    self.assertEqual(log, self.EARLIER + before + messages + NEW + self.WARNING)
                self.assertEqual(sorted(os.listdir(w.work)), ["in.gz", "log.txt", "plain"])


RACER = r"""
import os, sys
keep, target, stop = sys.argv[1], sys.argv[2], sys.argv[3]
while not os.path.exists(stop):
    try:
        os.link(keep, target)
    except OSError:
        pass
    try:
        os.unlink(target)
    except OSError:
        pass
"""


@harness.not_on_windows("POSIX links")
class ALinkToNothingMeetsAFileThatAppears(unittest.TestCase):
    def test_a_second_name_made_at_the_target_is_never_written_through(self):
        # Another process keeps making and removing a second name of the
        # user's file where the link points: the output may land there or
        # not, but the user's file keeps every byte it held.
        old = b"the user's own file, longer than the output " * 5000
        runs = 60 if not harness.RUNNER else 20
        with Scratch() as w:
            keep = os.path.join(w.outside, "keep")
            target = os.path.join(w.outside, "target")
            with open(keep, "wb") as fh:
                fh.write(old)
            os.symlink("../outside/target", w.path("out"))
            stop = os.path.join(w.base, "stop")
            racer = subprocess.Popen([sys.executable, "-c", RACER, keep, target, stop])
            try:
                for i in range(runs):
                    r = self.run_once(w)
                    self.assertEqual(r.returncode, 0, "run %d" % i)
                    with open(keep, "rb") as fh:
                        self.assertEqual(fh.read(), old, "run %d" % i)
                    self.assertTrue(os.path.islink(w.path("out")))
            finally:
                open(stop, "wb").close()
                racer.wait(30)
            self.assertEqual(sorted(n for n in os.listdir(w.outside) if n != "target"), ["keep"])

    def run_once(self, w):
        return subprocess.run(harness.command() + ["-y", "-d", "in.gz", "out"], cwd=w.work,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=60)


@harness.not_on_windows("the process number of a POSIX run (test_windows.py has the Windows case)")
class PlantedPassingNamesStopNoReplacement(unittest.TestCase):
    def run_planting(self, work, args, names):
        """Runs the program, and at its overwrite question plants files
        under every passing name that its process number would give."""
        proc = subprocess.Popen(harness.command() + args, cwd=work, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        seen = b""
        deadline = time.time() + 60
        while b"overwrite" not in seen and time.time() < deadline:
            ready, _, _ = select.select([proc.stdout], [], [], 1)
            if ready:
                chunk = os.read(proc.stdout.fileno(), 65536)
                if not chunk:
                    break
                seen += chunk
        for name in names(proc.pid):
            with open(os.path.join(work, name), "wb") as fh:
                fh.write(b"planted")
        out, _ = proc.communicate(b"y\n", timeout=60)
        return proc.returncode, seen + out, proc.pid

    def test_the_file_is_replaced_whatever_names_are_taken(self):
        guessed = lambda pid: [".quellbox-%d-%d.tmp" % (pid, i) for i in range(100)]
        tar, data = tar_of_many("victim", 1, 3000)
        cases = [
            # (what, the run's arguments, the archive's name and bytes, what the name holds after)
            ("user's output", ["-d", "in.gz", "victim"], "in.gz", gzip.compress(NEW), NEW),
            ("archive member", ["a.tar"], "a.tar", tar, data),
        ]
        for what, args, archive, contents, expected in cases:
            with self.subTest(what=what), tempfile.TemporaryDirectory(prefix="qb-plant-") as work:
                with open(os.path.join(work, archive), "wb") as fh:
                    fh.write(contents)
                with open(os.path.join(work, "victim"), "wb") as fh:
                    fh.write(b"old")
                status, out, pid = self.run_planting(work, args, guessed)
                self.assertEqual(status, 0, out)
                self.assertNotIn(b"can't create file", out)
                with open(os.path.join(work, "victim"), "rb") as fh:
                    self.assertEqual(fh.read(), expected)
                # The planted names, and no other.
                self.assertEqual(set(os.listdir(work)) - {archive, "victim"}, set(guessed(pid)))

    def test_a_link_over_a_file_stays_a_link_whatever_names_are_taken(self):
        # The names a link's scratch name could have been drawn from, once
        # its process number was known.
        def guessed(pid):
            names = []
            for k in range(16):
                number = (pid * 2654435761 + k) & 0xFFFFFF
                names.append("qb%06x.lnk" % number)
            return names

        out = io.BytesIO()
        data = b"linked data\n" * 100
        with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT) as tar:
            info = tarfile.TarInfo("target")
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
            info = tarfile.TarInfo("victim")
            info.type = tarfile.LNKTYPE
            info.linkname = "target"
            tar.addfile(info)
        with tempfile.TemporaryDirectory(prefix="qb-plant-") as work:
            with open(os.path.join(work, "a.tar"), "wb") as fh:
                fh.write(out.getvalue())
            with open(os.path.join(work, "victim"), "wb") as fh:
                fh.write(b"old")
            status, seen, pid = self.run_planting(work, ["a.tar"], guessed)
            self.assertEqual(status, 0, seen)
            target = os.stat(os.path.join(work, "target"))
            victim = os.stat(os.path.join(work, "victim"))
            # A link, not a copy of the target's bytes.
            self.assertEqual(victim.st_ino, target.st_ino, seen)
            self.assertEqual(set(os.listdir(work)) - {"a.tar", "victim", "target"},
                             set(guessed(pid)))


def tar_of_many(name, count, size):
    """A plain tar archive whose `count` members all have the same name."""
    data = bytes(random.Random(3).getrandbits(8) for _ in range(size))
    return tar_of([(name, data)] * count, mtime=0), data


WATCHER = r"""
import os, stat, sys
folder, name, stop = sys.argv[1], sys.argv[2], sys.argv[3]
widest = 0
opened = 0
looks = 0
as_other = len(sys.argv) > 4
if as_other:
    os.setgid(65534)
    os.setuid(65534)
while not os.path.exists(stop):
    looks += 1
    if as_other:
        try:
            fd = os.open(os.path.join(folder, name), os.O_RDONLY | os.O_NONBLOCK)
            os.close(fd)
            opened += 1
        except OSError:
            pass
        continue
    try:
        entries = os.listdir(folder)
    except OSError:
        continue
    for entry in entries:
        if entry == "a.tar":
            continue
        try:
            widest |= stat.S_IMODE(os.lstat(os.path.join(folder, entry)).st_mode)
        except OSError:
            pass
print(widest, opened, looks)
"""


@harness.not_on_windows("POSIX file modes")
class AReplacedFileIsNeverWiderThanTheOldOne(unittest.TestCase):
    def watch(self, as_other):
        with tempfile.TemporaryDirectory(prefix="qb-mode-") as base:
            work = os.path.join(base, "work")
            os.makedirs(work)
            os.chmod(base, 0o755)
            os.chmod(work, 0o755)
            tar, _ = tar_of_many("secret", 2000, 64)
            with open(os.path.join(work, "a.tar"), "wb") as fh:
                fh.write(tar)
            with open(os.path.join(work, "secret"), "wb") as fh:
                fh.write(b"private")
            os.chmod(os.path.join(work, "secret"), 0o600)
            stop = os.path.join(base, "stop")
            argv = [sys.executable, "-c", WATCHER, work, "secret", stop] + (["other"] if as_other else [])
            watcher = subprocess.Popen(argv, stdout=subprocess.PIPE)
            old_mask = os.umask(0)  # the program's files would be made 0666
            try:
                time.sleep(0.2)
                r = subprocess.run(harness.command() + ["-y", "a.tar"], cwd=work, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
            finally:
                os.umask(old_mask)
                open(stop, "wb").close()
                out, _ = watcher.communicate(timeout=30)
            self.assertEqual(r.returncode, 0)
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(work, "secret")).st_mode), 0o600)
            widest, opened, looks = (int(x) for x in out.split())
            self.assertGreater(looks, 10)
            return widest, opened

    def test_no_entry_of_the_folder_is_ever_wider_than_the_old_file(self):
        widest, _ = self.watch(as_other=False)
        self.assertEqual(widest & ~0o600, 0, oct(widest))

    @unittest.skipUnless(IS_ROOT, "needs root to watch as another user")
    def test_another_user_never_opens_the_new_private_file(self):
        _, opened = self.watch(as_other=True)
        self.assertEqual(opened, 0)


QEMU_I386 = bool(harness.RUNNER) and os.path.basename(harness.RUNNER[0]) == "qemu-i386"


@harness.not_on_windows("POSIX signals")
class SignalsDuringReplacements(unittest.TestCase):
    def test_the_name_holds_the_old_file_or_a_prefix_of_the_new_and_nothing_is_left(self):
        # Many short members: many replacements, so that signals often land
        # between the making of a new file and its rename.
        tar, data = tar_of_many("victim", 2000, 100)
        old = b"o" * 5000
        rng = random.Random(11)
        with tempfile.TemporaryDirectory(prefix="qb-storm-") as work:
            with open(os.path.join(work, "a.tgz"), "wb") as fh:
                fh.write(gzip.compress(tar))
            seen = {"old": 0, "new": 0}
            for i in range(300):
                with open(os.path.join(work, "victim"), "wb") as fh:
                    fh.write(old)
                proc = subprocess.Popen(harness.command() + ["-y", "a.tgz"], cwd=work,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
                time.sleep(rng.uniform(0.0, 0.05))
                # qemu-i386 keeps one descriptor table for all threads: back
                # from the break key's handler the main thread finds the
                # decoding thread's thread-local data, so there the break
                # key is left out and every signal is SIGTERM.
                use_break = i % 3 == 0 and not QEMU_I386
                proc.send_signal(signal.SIGINT if use_break else signal.SIGTERM)
                try:
                    proc.wait(30)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                self.assertEqual(sorted(os.listdir(work)), ["a.tgz", "victim"], "run %d" % i)
                with open(os.path.join(work, "victim"), "rb") as fh:
                    left = fh.read()
                if left == old:
                    seen["old"] += 1
                else:
                    self.assertEqual(left, data[:len(left)], "run %d" % i)
                    seen["new"] += 1
            self.assertGreater(seen["new"], 0)


def is_link_member(name):
    """A name that tar_of_many_links gives a link member (l00000 ...)."""
    return len(name) == 6 and name[0] == "l" and name[1:].isdigit()


def tar_of_many_links(target, count, size):
    """A plain tar archive: `target`, then `count` hard-link members to it,
    each of a name of its own, so that each is a link made anew."""
    out = io.BytesIO()
    data = bytes(random.Random(5).getrandbits(8) for _ in range(size))
    with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        info = tarfile.TarInfo(target)
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))
        for i in range(count):
            info = tarfile.TarInfo("l%05d" % i)
            info.type = tarfile.LNKTYPE
            info.linkname = target
            tar.addfile(info)
    return out.getvalue(), data


@harness.not_on_windows("POSIX signals")
class SignalsWhileNamesPass(unittest.TestCase):
    """Signals whose default action ends the process, sent to it at random
    moments of runs that make many replacements or hard links: none may end
    it while a passing or scratch name stands, whichever thread the system
    hands the signal to."""

    RUNS = 12

    def storm(self, archive, signals, allowed, env, check=None, latest=0.04):
        rng = random.Random(17)
        with tempfile.TemporaryDirectory(prefix="qb-names-") as work:
            with open(os.path.join(work, "a"), "wb") as fh:
                fh.write(archive)
            ended = 0
            for sig in signals:
                for i in range(self.RUNS):
                    for name in os.listdir(work):
                        if name != "a":
                            os.unlink(os.path.join(work, name))
                    with open(os.path.join(work, "victim"), "wb") as fh:
                        fh.write(b"o" * 5000)
                    proc = subprocess.Popen(harness.command() + ["-y", "a"], cwd=work,
                                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL,
                                            env=harness.environment(env=env))
                    time.sleep(rng.uniform(0.003, latest))
                    proc.send_signal(sig)
                    try:
                        status = proc.wait(30)
                    finally:
                        if proc.poll() is None:
                            proc.kill()
                            proc.wait()
                    what = "%s, run %d" % (signal.Signals(sig).name, i)
                    self.assertIn(status, (0, -sig), what)
                    ended += status == -sig
                    self.assertEqual([n for n in os.listdir(work) if not allowed(n)], [], what)
                    if check is not None:
                        check(work, what)
            # Most runs must have been hit while they worked.
            self.assertGreater(ended, len(signals) * self.RUNS // 2)

    def test_no_passing_name_is_left_by_a_signal_the_decoding_thread_could_take(self):
        tar, data = tar_of_many("victim", 2000, 100)
        signals = [signal.SIGPWR, signal.SIGIO, signal.SIGPIPE, signal.SIGRTMIN,
                   signal.SIGSTKFLT, signal.SIGTERM, signal.SIGUSR2]
        if harness.RUNNER:
            # qemu-user keeps the lowest real-time signals for itself and
            # shifts the others: the host's SIGRTMIN is not the number the
            # program holds under the emulator.
            signals.remove(signal.SIGRTMIN)

        def whole(work, what):
            with open(os.path.join(work, "victim"), "rb") as fh:
                left = fh.read()
            if left != b"o" * 5000:
                self.assertEqual(left, data[:len(left)], what)

        for threads in ("2", "1"):
            with self.subTest(threads=threads):
                self.storm(gzip.compress(tar), signals, lambda n: n in ("a", "victim"),
                           {"QUELLBOX_THREADS": threads}, whole)

    def test_no_scratch_name_is_left_by_a_signal_while_a_link_is_made(self):
        # Links are quick to make: many of them, and signals soon.
        tar, data = tar_of_many_links("target", 1500, 100)

        def one_file(work, what):
            if not os.path.exists(os.path.join(work, "target")):
                return
            with open(os.path.join(work, "target"), "rb") as fh:
                made = fh.read()
            self.assertEqual(made, data[:len(made)], what)
            first = os.lstat(os.path.join(work, "target"))
            for name in os.listdir(work):
                if is_link_member(name):  # another name of the target, or still empty
                    linked = os.lstat(os.path.join(work, name))
                    self.assertTrue(linked.st_ino == first.st_ino or linked.st_size == 0, what)

        self.storm(tar, [signal.SIGTERM, signal.SIGHUP, signal.SIGALRM, signal.SIGUSR1],
                   lambda n: n in ("a", "target", "victim") or is_link_member(n),
                   {"QUELLBOX_THREADS": "1"}, one_file, 0.06)


def deep_chain(depth, members):
    """Members each one step deeper: d/d/.../f<i>, the last `depth` deep."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for i in range(members):
            level = depth * (i + 1) // members
            info = tarfile.TarInfo("d/" * level + "f%d" % i)
            info.size = 1
            tar.addfile(info, io.BytesIO(b"x"))
    return out.getvalue()


class DeepMissingDirectories(unittest.TestCase):
    def test_each_missing_directory_is_made_once_and_every_prefix_reported(self):
        # Each member lies one step deeper than the one before, so every
        # member needs directories made below ones that exist; each of
        # those that exist is reported again, with the duplicate warning.
        # Under an emulator every system call is slow: a smaller tree.
        for depth, members in ((100, 50), (400, 200)) if not harness.RUNNER else ((60, 30),):
            with self.subTest(depth=depth):
                r = run(["-y", "a.tar"], inputs={"a.tar": deep_chain(depth, members)}, timeout=120)
                self.assertEqual(r.status, 0)
                body = r.body()
                levels = [depth * (i + 1) // members for i in range(members)]
                self.assertEqual(len(set(levels)), members)
                self.assertEqual(body.count(b" Creating directory: "), sum(levels))
                self.assertEqual(body.count(b"Auto-creating directories for "), members)
                self.assertEqual(body.count(b" \nquellbox: warning - duplicate directory name\nOK\n"),
                                 sum(levels) - depth)
                self.assertEqual(body.count(b"error"), 0)
                last = "d/" * depth + "f%d" % (members - 1)
                self.assertEqual(r.files[last], b"x")


if __name__ == "__main__":
    unittest.main()
