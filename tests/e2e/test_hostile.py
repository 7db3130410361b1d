"""Hostile archives and planted files: names that try to reach the terminal
or hide themselves, and files, links and special files planted where the
archive's members are to be written."""

import gzip
import io
import os
import pty
import select
import shutil
import signal
import socket
import stat
import struct
import subprocess
import tempfile
import termios
import time
import unittest
import zipfile
import zlib

import harness
from fixtures import raw_tar as tar_of
from harness import BANNER, LISTING_FOOTER, LISTING_HEADER, abort_lines, run

# 1997-02-17 00:00:00 UTC, shown as 16-02 1997 16:00 with TZ unset.
FILE_DATE = b"16-02 1997 16:00"
DIR_DATE = b"16-02-1997 16:00"


def tgz(tar):
    return gzip.compress(tar, mtime=0)


def extracted(workfiles, archive="a.tgz"):
    return {k: v for k, v in workfiles.items() if k != archive}


def no_controls(data, allowed=b"\n\t\r\b\a"):
    return all(b >= 0x20 and b != 0x7F or bytes([b]) in allowed for b in data)


class NamesNeverReachTheTerminalRaw(unittest.TestCase):
    """Control bytes of names and header texts are shown, not obeyed."""

    MEMBERS = [
        (b"title\x1b]0;owned\x07.txt", b"a"),        # sets the window title
        (b"clip\x1b]52;c;ZWNobyBoaQ==\x07", b"b"),   # writes the clipboard
        (b"forged\n0\t01-01 1980 00:00 fake", b"c"),  # a forged listing line
        (b"csi\x9b2J", b"d"),                         # C1 control, clears the screen
        (b"utf8\xc2\x9b2J", b"e"),                    # the same in UTF-8
        (b"caf\xc3\xa9.txt", b"f"),                   # plain UTF-8 text stays
    ]
    SHOWN = [b"title^[]0;owned^G.txt", b"clip^[]52;c;ZWNobyBoaQ==^G", b"forged^J0^I01-01 1980 00:00 fake",
             b"csi\\2332J", b"utf8\\302\\2332J", b"caf\xc3\xa9.txt"]
    # DOS names, where they differ from the member names; single bytes from
    # 0x80 up stay in them (letters in the DOS code pages), and are shown as
    # the member names are; a C1 control in UTF-8 becomes one "_".
    DOS = [b"title_]0.txt", b"clip_]52", b"forged_0", None, b"utf8_2J", None]

    def test_listing_shows_every_control_byte_in_caret_or_octal_form(self):
        r = run(["-l", "a.tgz"], inputs={"a.tgz": tgz(tar_of(self.MEMBERS))})
        self.assertEqual(r.status, 0)
        lines = b""
        for (_, data), shown, dos in zip(self.MEMBERS, self.SHOWN, self.DOS):
            lines += b"%d\t%s %s " % (len(data), FILE_DATE, shown)
            lines += (b"[%s]" % dos if dos else b"") + b"\n"
        self.assertEqual(r.body(), b"Archive  created 01-01-1980 00:00 on UNIX platform\n" +
                         LISTING_HEADER + lines + LISTING_FOOTER)

    def test_extraction_shows_them_the_same_way_on_a_terminal_too(self):
        for tty in (False, True):
            with self.subTest(tty=tty):
                r = run(["a.tgz"], inputs={"a.tgz": tgz(tar_of(self.MEMBERS))}, tty=tty, timeout=20)
                self.assertEqual(r.status, 0)
                body = r.body()
                self.assertTrue(no_controls(body), body)
                for shown, dos in zip(self.SHOWN, self.DOS):
                    self.assertIn(b" Extracting " + shown + b" " + (b"to " + dos + b" " if dos else b"")
                                  + b"OK   \n", body)
                made = extracted(r.files)
                for dos, (name, data) in zip(self.DOS, self.MEMBERS):
                    self.assertEqual(made[harness.disk_name(dos or name)], data)

    def test_gzip_name_and_comment_and_zip_entry_name(self):
        payload = tar_of([(b"x", b"x")])
        header = struct.pack("<BBBBIBB", 0x1F, 0x8B, 8, 0x18, 0, 0, 3)
        packed = zlib.compressobj(6, zlib.DEFLATED, -15)
        member = (header + b"n\x1b[2J\0c\x1b]52;c;eA==\x07\n\0" + packed.compress(payload) +
                  packed.flush() + struct.pack("<II", zlib.crc32(payload), len(payload)))
        r = run(["-t", "a.gz"], inputs={"a.gz": member})
        self.assertEqual(r.status, 0)
        self.assertTrue(r.body().startswith(b"Archive n^[[2J created "), r.body())
        self.assertEqual(r.stderr, b"comments:\nc^[]52;c;eA==^G^J")

        zipped = io.BytesIO()
        with zipfile.ZipFile(zipped, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("t\x1b[8m.tar", payload)
        r = run(["-t", "a.zip"], inputs={"a.zip": zipped.getvalue()})
        self.assertEqual(r.status, 0)
        self.assertTrue(r.body().startswith(b"ZIP Archive containing t^[[8m.tar created on "), r.body())

    def test_names_without_control_bytes_print_as_before(self):
        members = [(b"dir", None), (b"dir/verylongname.html", b"x"), (b"caf\xc3\xa9", b"y"),
                   (b"latin\xe9", b"z"), (b"a^b\\c", b"w")]
        r = run(["-l", "a.tgz"], inputs={"a.tgz": tgz(tar_of(members))})
        self.assertEqual(r.body(), b"Archive  created 01-01-1980 00:00 on UNIX platform\n" +
                         LISTING_HEADER + b" <DIR>  " + DIR_DATE + b" dir\n" +
                         b"1\t" + FILE_DATE + b" dir/verylongname.html [dir/verylong.htm]\n" +
                         b"1\t" + FILE_DATE + b" caf\xc3\xa9 \n" +
                         b"1\t" + FILE_DATE + b" latin\xe9 \n" +
                         b"1\t" + FILE_DATE + b" a^b\\c [a^b_c]\n" + LISTING_FOOTER)


class NoHiddenOrControlNames(unittest.TestCase):
    """Created names never begin with a dot and hold no control bytes."""

    def test_leading_dots_are_dropped_from_every_component(self):
        members = [(b"..profile", b"p"), (b"..git/config", b"[core]\n\tfsmonitor = evil\n"),
                   (b"/.git/HEAD", b"ref"), (b"a/..b/.../c", b"c"), (b"..../d", b"d")]
        r = run(["-y", "a.tgz"], inputs={"a.tgz": tgz(tar_of(members))})
        self.assertEqual(r.status, 0)
        self.assertEqual(extracted(r.files), {
            "profile": b"p", "git": None, "git/config": members[1][1], "git/HEAD": b"ref",
            "a": None, "a/b": None, "a/b/c": b"c", "d": b"d"})
        listing = run(["-l", "a.tgz"], inputs={"a.tgz": tgz(tar_of(members))}).body()
        for dos in (b"[profile]", b"[git/config]", b"[git/HEAD]", b"[a/b/./c]", b"[./d]"):
            self.assertIn(dos, listing)

    def test_control_bytes_and_delete_become_underscores(self):
        members = [(b"e\x1bs\rc\x7f.\x08\x07x", b"1"), (b"d\x01/f\nn", b"2")]
        r = run(["-y", "a.tgz"], inputs={"a.tgz": tgz(tar_of(members))})
        self.assertEqual(r.status, 0)
        self.assertEqual(extracted(r.files), {"e_s_c_.__x": b"1", "d_": None, "d_/f_n": b"2"})
        self.assertIn(b"to e_s_c_.__x OK", r.body())


class Workdir:
    """A run directory with a sibling directory "outside" that no run may touch."""

    def __enter__(self):
        self.base = tempfile.mkdtemp(prefix="qb-hostile-")
        self.work = os.path.join(self.base, "work")
        self.outside = os.path.join(self.base, "outside")
        os.makedirs(self.work)
        os.makedirs(self.outside)
        with open(os.path.join(self.outside, "victim"), "wb") as fh:
            fh.write(b"precious")
        return self

    def __exit__(self, *exc):
        shutil.rmtree(self.base, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.work, name)

    def put(self, name, data):
        with open(self.path(name), "wb") as fh:
            fh.write(data)

    def outside_untouched(self, test):
        test.assertEqual(os.listdir(self.outside), ["victim"])
        with open(os.path.join(self.outside, "victim"), "rb") as fh:
            test.assertEqual(fh.read(), b"precious")


def plant_symlink(w, name):
    os.symlink("../outside/victim", w.path(name))


def plant_dangling(w, name):
    os.symlink("../outside/new", w.path(name))


def plant_hard_link(w, name):
    w.put("other", b"the other name's contents")
    os.link(w.path("other"), w.path(name))


def plant_fifo(w, name):
    os.mkfifo(w.path(name))


def plant_socket(w, name):
    s = socket.socket(socket.AF_UNIX)
    s.bind(w.path(name))
    s.close()


def plant_device(numbers):
    def plant(w, name):
        os.mknod(w.path(name), 0o666 | stat.S_IFCHR, os.makedev(*numbers))
    return plant


IS_ROOT = os.geteuid() == 0
PLANTS = [("symlink to a file outside", plant_symlink, True),
          ("dangling symlink", plant_dangling, True),
          ("hard link", plant_hard_link, True),
          ("FIFO", plant_fifo, True),
          ("socket", plant_socket, True),
          ("null device", plant_device((1, 3)), IS_ROOT),
          ("full device", plant_device((1, 7)), IS_ROOT)]
NEW = b"the archive's contents\n" * 100


@harness.not_on_windows("POSIX links, FIFOs, sockets, device nodes and modes at target names "
                        "(test_windows.py plants what Windows shows)")
class PlantedAtTheTargetName(unittest.TestCase):
    """Overwriting never writes through what stands at the name."""

    def check_replaced(self, w, what, name):
        info = os.lstat(w.path(name))
        self.assertTrue(stat.S_ISREG(info.st_mode), what)
        self.assertEqual(info.st_nlink, 1, what)
        with open(w.path(name), "rb") as fh:
            self.assertEqual(fh.read(), NEW, what)
        w.outside_untouched(self)
        if os.path.exists(w.path("other")):
            with open(w.path("other"), "rb") as fh:
                self.assertEqual(fh.read(), b"the other name's contents")

    def test_members_replace_links_and_special_files(self):
        for what, plant, usable in PLANTS:
            if not usable:
                print("skipping %s: needs root" % what)
                continue
            for answer in ("-y", "prompt"):
                with self.subTest(what=what, answer=answer), Workdir() as w:
                    plant(w, "README")
                    w.put("a.tgz", tgz(tar_of([(b"README", NEW)])))
                    if answer == "-y":
                        r = run(["-y", "a.tgz"], workdir=w.work, timeout=10)
                    else:
                        r = run(["a.tgz"], workdir=w.work, stdin=b"y\n", timeout=10)
                    self.assertFalse(r.timed_out, what)
                    self.assertEqual(r.status, 0, r.stdout)
                    self.assertIn(b" Extracting README \nquellbox: file README exists - overwrite", r.body())
                    self.assertIn(b"\n Overwritig README OK   \n", r.body())
                    self.check_replaced(w, what, "README")

    def test_decompress_only_output_with_a_second_name_is_replaced_the_same_way(self):
        # The user's own name is otherwise written as the system resolves it
        # (test_user_outputs.py); a second name still gets a fresh file.
        for what, plant, usable in PLANTS:
            if what != "hard link":
                continue
            with self.subTest(what=what), Workdir() as w:
                plant(w, "out")
                w.put("in.gz", gzip.compress(NEW))
                r = run(["-y", "-d", "in.gz", "out"], workdir=w.work, timeout=10)
                self.assertFalse(r.timed_out, what)
                self.assertEqual(r.status, 0, r.stdout)
                self.check_replaced(w, what, "out")

    def test_a_replaced_regular_file_keeps_its_permissions(self):
        with Workdir() as w:
            w.put("README", b"old" * 1000)
            os.chmod(w.path("README"), 0o751)
            before = os.stat(w.path("README"))
            w.put("a.tgz", tgz(tar_of([(b"README", NEW)])))
            r = run(["-y", "a.tgz"], workdir=w.work)
            self.assertEqual(r.status, 0)
            after = os.stat(w.path("README"))
            self.assertEqual((after.st_uid, stat.S_IMODE(after.st_mode)), (before.st_uid, 0o751))
            with open(w.path("README"), "rb") as fh:
                self.assertEqual(fh.read(), NEW)


class TheArchiveIsNeverWritten(unittest.TestCase):
    CANT = b"\nquellbox: error - can't create file, skipping %s "

    def test_a_member_named_like_the_archive_is_refused_and_the_run_goes_on(self):
        later = b"extracted after the refusal"
        for archive, member in (("a.tar", b"a.tar"), ("a.tar", b"b.tar")):
            with self.subTest(member=member), Workdir() as w:
                tar = tar_of([(member, b"x" * 300000), (b"later", later)])
                w.put("a.tar", tar)
                if member == b"b.tar":
                    os.link(w.path("a.tar"), w.path("b.tar"))  # another name of the archive
                r = run(["-y", archive], workdir=w.work)
                self.assertEqual(r.status, 0)
                self.assertIn(b" Extracting " + member + b" \nquellbox: file " + member +
                              b" exists - overwrite\n Overwritig " + member + b" " + self.CANT % member +
                              b"OK   \n Extracting later OK   \n", r.body())
                with open(w.path("a.tar"), "rb") as fh:
                    self.assertEqual(fh.read(), tar)
                with open(w.path("later"), "rb") as fh:
                    self.assertEqual(fh.read(), later)

    def test_decompress_only_onto_the_archive_itself_is_refused(self):
        with Workdir() as w:
            packed = gzip.compress(NEW)
            w.put("a.gz", packed)
            r = run(["-y", "-d", "a.gz", "a.gz"], workdir=w.work)
            self.assertEqual(r.status, 0)
            self.assertIn(self.CANT % b"a.gz", r.body())
            with open(w.path("a.gz"), "rb") as fh:
                self.assertEqual(fh.read(), packed)


@harness.not_on_windows("FIFOs")
class KilledWhileReplacing(unittest.TestCase):
    def test_a_longer_file_holds_only_a_prefix_of_the_new_contents(self):
        """The archive comes through a FIFO, so the run can be killed with the
        member half written."""
        new = bytes(range(256)) * 4096  # 1 MiB
        old = b"o" * (3 * len(new))
        with Workdir() as w:
            w.put("victim", old)
            os.mkfifo(w.path("a.tar"))
            proc = subprocess.Popen(harness.command() + ["-y", "a.tar"], cwd=w.work,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            try:
                # Opened without waiting, so that a program that never reads
                # fails the test instead of hanging it.
                fd = -1
                deadline = time.monotonic() + 10
                while fd < 0 and proc.poll() is None and time.monotonic() < deadline:
                    try:
                        fd = os.open(w.path("a.tar"), os.O_WRONLY | os.O_NONBLOCK)
                    except OSError:
                        time.sleep(0.02)
                self.assertGreaterEqual(fd, 0, "the program never opened its archive")
                os.set_blocking(fd, True)
                with os.fdopen(fd, "wb") as feed:
                    tar = tar_of([(b"victim", new)])
                    feed.write(tar[:512 + len(new) // 2])
                    feed.flush()
                    deadline = time.monotonic() + 10
                    while time.monotonic() < deadline:
                        with open(w.path("victim"), "rb") as fh:
                            head = fh.read(1024)
                        if head == new[:1024]:
                            break
                        time.sleep(0.02)
                    time.sleep(0.2)
                    proc.send_signal(signal.SIGKILL)
                    proc.wait(10)
            except BrokenPipeError:
                pass
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
            with open(w.path("victim"), "rb") as fh:
                left = fh.read()
            self.assertGreater(len(left), 0)
            self.assertLessEqual(len(left), len(new) // 2)
            self.assertEqual(left, new[:len(left)])


class LinksInThePath(unittest.TestCase):
    """Nothing is made outside, whatever links stand in the tree."""

    def test_members_below_a_planted_directory_link_are_refused(self):
        with Workdir() as w:
            os.symlink("../outside", w.path("sub"))
            members = [(b"sub/new", b"n"), (b"sub/dir", None), (b"sub/deep/x", b"x"),
                       (b"sub/victim", b"overwritten"), (b"fine", b"f")]
            w.put("a.tgz", tgz(tar_of(members)))
            r = run(["-y", "a.tgz"], workdir=w.work)
            self.assertEqual(r.status, 0)
            self.assertEqual(r.body(), b"Archive  created 01-01-1980 00:00 on UNIX platform\n"
                             b" Extracting sub/new \nquellbox: error - can't create file, skipping sub/new OK   \n"
                             b" Creating directory: sub/dir \nquellbox: error - unable to create directory\nOK   \n"
                             b" Extracting sub/deep/x \nquellbox: error - can't create file, skipping sub/deep/x OK   \n"
                             b" Extracting sub/victim \nquellbox: error - can't create file, skipping sub/victim OK   \n"
                             b" Extracting fine OK   \n")
            w.outside_untouched(self)

    def test_a_directory_swapped_for_a_link_during_the_prompt_is_not_followed(self):
        with Workdir() as w:
            os.makedirs(w.path("d"))
            w.put("d/victim", b"old")
            w.put("a.tgz", tgz(tar_of([(b"d/victim", b"overwritten")])))

            def swap(_):
                os.rename(w.path("d"), w.path("d.old"))
                os.symlink("../outside", w.path("d"))

            r = run(["a.tgz"], workdir=w.work, tty=True, timeout=20,
                    script=[(b"[YNASRQ] Y\b", swap), (b"", b"y")])
            self.assertEqual(r.status, 0, r.screen)
            self.assertIn(b"\n Overwritig d/victim \nquellbox: error - can't create file, skipping d/victim ",
                          r.screen)
            w.outside_untouched(self)
            with open(w.path("d.old/victim"), "rb") as fh:
                self.assertEqual(fh.read(), b"old")


PROMPT = b" [YNASRQ] Y\b"
CHOICES = b"\nYes, No, Always, Skip, Rename or Quit\a"
ASKED = b" Decompression only: Extracting in.gz to out \nquellbox: file out exists - overwrite"
OVERWRITTEN = b"\n Overwritig out "
SKIPPED = b"\n Skipping out "


def from_question(text):
    at = text.find(ASKED)
    return text[at:] if at >= 0 else text


def run_d(**kw):
    return run(["-d", "in.gz", "out"], inputs={"in.gz": gzip.compress(NEW), "out": b"old"},
               timeout=20, **kw)


def run_closed(args, cwd, close=(0,)):
    def closing():
        for fd in close:
            os.close(fd)
    return subprocess.run(harness.command() + args, cwd=cwd, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE if 1 not in close else subprocess.DEVNULL,
                          stderr=subprocess.PIPE if 2 not in close else subprocess.DEVNULL,
                          preexec_fn=closing, timeout=20)


@harness.not_on_windows("POSIX descriptors")
class ClosedStandardDescriptors(unittest.TestCase):
    def test_with_standard_input_closed_the_prompt_meets_its_end(self):
        # Were the archive opened as standard input, the prompt would read
        # the "y" lines of the second member past the input buffer.
        with Workdir() as w:
            w.put("out", b"old")
            w.put("a.tar", tar_of([(b"out", b"new"), (b"answers", b"y\n" * 200000)]))
            r = run_closed(["a.tar"], w.work, close=(0,))
            self.assertEqual(r.returncode, 2)
            self.assertTrue(r.stdout.endswith(b"exists - overwrite" + PROMPT + abort_lines(1)), r.stdout)
            with open(w.path("out"), "rb") as fh:
                self.assertEqual(fh.read(), b"old")

    def test_with_every_standard_descriptor_closed_no_message_lands_in_a_file(self):
        with Workdir() as w:
            w.put("in.gz", gzip.compress(NEW))
            r = run_closed(["-d", "in.gz", "out"], w.work, close=(0, 1, 2))
            self.assertEqual(r.returncode, 0)
            with open(w.path("out"), "rb") as fh:
                self.assertEqual(fh.read(), NEW)


class TerminalReplies(unittest.TestCase):
    """Only a key pressed at the prompt answers it."""

    REPLIES = [b"\x1bP1$r0m\x1b\\",                    # DCS, ended by ST
               b"\x1b]11;rgb:0000/0000/0000\x07",       # OSC, ended by BEL
               b"\x1b]52;c;eWVz\x1b\\",                 # OSC 52 (clipboard)
               b"\x1b_Gi=31;OK\x1b\\",                  # APC
               b"\x1b^privacy\x1b\\",                    # PM
               b"\x1bXsos\x07",                          # SOS
               b"\x1b]0;" + b"r" * 3000 + b"\x07"]       # longer than a read

    def test_a_string_sequence_is_one_unaccepted_key(self):
        for reply in self.REPLIES:
            with self.subTest(reply=reply[:20]):
                r = run_d(tty=True, script=[(PROMPT, reply), (CHOICES + PROMPT, b"n")])
                self.assertFalse(r.timed_out)
                self.assertEqual(r.status, 0)
                self.assertEqual(from_question(r.screen), ASKED + PROMPT + CHOICES + PROMPT + b"n" + SKIPPED)
                self.assertEqual(r.files["out"], b"old")

    def test_keys_that_arrived_before_the_prompt_are_dropped(self):
        """The archive comes through a FIFO: the run waits for it while keys
        are typed, then reaches the prompt."""
        with Workdir() as w:
            w.put("out", b"old")
            os.mkfifo(w.path("in.gz"))
            packed = gzip.compress(NEW)

            def feed(_):
                def write():
                    with open(w.path("in.gz"), "wb") as fh:
                        fh.write(packed)
                import threading
                threading.Thread(target=write, daemon=True).start()

            r = run(["-d", "in.gz", "out"], workdir=w.work, tty=True, timeout=20,
                    script=[(b"", b"a"), (b"", feed), (PROMPT, b"n")])
            self.assertFalse(r.timed_out)
            self.assertEqual(r.status, 0)
            self.assertTrue(from_question(r.screen).endswith(PROMPT + b"n" + SKIPPED), r.screen)
            with open(w.path("out"), "rb") as fh:
                self.assertEqual(fh.read(), b"old")

    DA = b"\x1b[?62;c"  # device attributes
    OSC_BEL = b"\x1b]11;rgb:0000/0000/0000\x07"  # background colour, ended by BEL
    OSC_ST = b"\x1b]10;rgb:ffff/ffff/ffff\x1b\\"  # foreground colour, ended by ST

    def test_a_reply_at_the_rename_line_is_no_part_of_the_name(self):
        asked = b"Enter new name:"
        cases = [
            ("OSC before the name", [(PROMPT, b"r"), (asked, self.OSC_BEL + b"new\r")]),
            ("OSC with ST before the name", [(PROMPT, b"r"), (asked, self.OSC_ST + b"new\r")]),
            ("DA within the name", [(PROMPT, b"r"), (asked, b"ne" + self.DA + b"w\r")]),
            ("both after the name", [(PROMPT, b"r"), (asked, b"new" + self.OSC_BEL + self.DA + b"\r")]),
            # Arrived with the key, before the line starts: typed ahead.
            ("with the key", [(PROMPT, b"r" + self.OSC_BEL + self.DA), (asked, b"new\r")]),
        ]
        for what, script in cases:
            with self.subTest(what):
                r = run_d(tty=True, script=script)
                self.assertFalse(r.timed_out)
                self.assertEqual(r.status, 0)
                self.assertEqual(sorted(r.files), ["in.gz", "new", "out"])
                self.assertEqual(r.files["new"], NEW)
                self.assertIn(b" Extracting in.gz to new ", r.screen)

    def test_an_echoed_control_key_is_shown_not_obeyed(self):
        for key, shown in [(b"\x07", b"^G"), (b"\x08", b"^H"), (b"\x7f", b"^?"), (b"\x01", b"^A"),
                           (b"\t", b"^I"), (b"\x9b", b"\\233"), (b"\x90", b"\\220")]:
            with self.subTest(key=key):
                r = run_d(tty=True, script=[(PROMPT, key), (CHOICES + PROMPT, b"n")])
                self.assertFalse(r.timed_out)
                self.assertEqual(r.status, 0)
                self.assertEqual(from_question(r.screen),
                                 ASKED + PROMPT + shown + CHOICES + PROMPT + b"n" + SKIPPED)
                self.assertEqual(r.files["out"], b"old")

    def test_piped_answers_are_read_as_before(self):
        # One line per key, its first character taken: here Esc, which is No.
        r = run_d(stdin=b"\x1b]0;t\x07\n")
        self.assertEqual(r.status, 0)
        self.assertEqual(from_question(r.stdout), ASKED + PROMPT + SKIPPED)
        r = run_d(stdin=b"x\ny\n")
        self.assertEqual(from_question(r.stdout), ASKED + PROMPT + CHOICES + PROMPT + OVERWRITTEN)
        self.assertEqual(r.files["out"], NEW)


COOKED = termios.ICANON | termios.ECHO


@harness.not_on_windows("POSIX signals and job control")
class SignalsAtAPrompt(unittest.TestCase):
    def test_ending_signals_give_the_terminal_back_and_end_the_run_as_they_would(self):
        for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
            with self.subTest(signal=sig):
                r = run_d(tty=True, script=[(PROMPT, sig)])
                self.assertFalse(r.timed_out)
                self.assertEqual(r.status, -sig)
                self.assertEqual(r.tty_lflag & COOKED, COOKED)
                self.assertEqual(r.files["out"], b"old")

    def test_stop_and_continue_at_a_prompt(self):
        """Run under a small job-control shell, so that Ctrl-Z really stops
        the program: stopped, the terminal is back in its own modes; continued,
        the prompt takes one key without Enter, echoed once."""
        with Workdir() as w:
            w.put("out", b"old")
            w.put("in.gz", gzip.compress(NEW))
            seen = {}
            pid_r, pid_w = os.pipe()
            pid, master = pty.fork()
            if pid == 0:
                try:
                    os.chdir(w.work)
                    signal.signal(signal.SIGTTOU, signal.SIG_IGN)
                    # The program starts only once its group owns the
                    # terminal: started earlier, it would be stopped for
                    # touching the terminal from the background.
                    go_r, go_w = os.pipe()
                    child = os.fork()
                    if child == 0:
                        os.close(go_w)
                        os.setpgid(0, 0)
                        os.read(go_r, 1)
                        os.close(go_r)
                        signal.signal(signal.SIGTTOU, signal.SIG_DFL)
                        argv = harness.command() + ["-d", "in.gz", "out"]
                        os.execvpe(argv[0], argv,
                                   {"PATH": "/usr/bin:/bin", "LC_ALL": "C"})
                    os.close(go_r)
                    os.setpgid(child, child)
                    os.tcsetpgrp(0, child)
                    os.write(go_w, b"g")
                    os.close(go_w)
                    os.write(pid_w, b"%d\n" % child)
                    while True:
                        _, status = os.waitpid(child, os.WUNTRACED)
                        if os.WIFSTOPPED(status):
                            os.write(pid_w, b"stopped\n")
                            continue
                        os._exit(os.waitstatus_to_exitcode(status) & 0xFF)
                finally:
                    os._exit(127)
            os.close(pid_w)
            screen = b""
            try:
                def report(limit=10):
                    # What the little shell says, or nothing if it says nothing in time.
                    ready, _, _ = select.select([pid_r], [], [], limit)
                    return os.read(pid_r, 64) if ready else b""

                program = int(report().split(b"\n")[0])

                def read_until(wanted, limit=10):
                    nonlocal screen
                    deadline = time.monotonic() + limit
                    while wanted not in screen and time.monotonic() < deadline:
                        ready, _, _ = select.select([master], [], [], 0.1)
                        if ready:
                            try:
                                screen += os.read(master, 65536)
                            except OSError:
                                break
                    return wanted in screen

                self.assertTrue(read_until(PROMPT))
                time.sleep(0.1)
                seen["raw at the prompt"] = termios.tcgetattr(master)[3] & COOKED
                os.kill(program, signal.SIGTSTP)
                self.assertIn(b"stopped", report())
                seen["stopped"] = termios.tcgetattr(master)[3] & COOKED
                os.kill(program, signal.SIGCONT)
                time.sleep(0.3)
                seen["continued"] = termios.tcgetattr(master)[3] & COOKED
                os.write(master, b"y")
                self.assertTrue(read_until(OVERWRITTEN))
                _, status = os.waitpid(pid, 0)
            finally:
                os.close(pid_r)
                os.close(master)
            self.assertEqual(seen, {"raw at the prompt": 0, "stopped": COOKED, "continued": 0})
            self.assertEqual(os.waitstatus_to_exitcode(status), 0)
            shown = screen.replace(b"\r\n", b"\n")
            self.assertIn(PROMPT + b"y" + OVERWRITTEN, shown)
            with open(w.path("out"), "rb") as fh:
                self.assertEqual(fh.read(), NEW)


if __name__ == "__main__":
    unittest.main()
