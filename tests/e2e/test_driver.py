"""Command line, run modes, exit statuses and the fatal stop."""

import os
import signal
import subprocess
import tempfile
import time
import unittest

import harness
from harness import BANNER, abort_lines, run

USAGE = (b"USAGE:  QUELLBOX <filename> <filespec> to extract from TGZ/TAR archive\n"
         b"        QUELLBOX -l <filename> <filespec> to list/test TGZ/TAR archive\n"
         b"        QUELLBOX -t <filename> to test CRC of GZ/TGZ archive\n"
         b"        QUELLBOX -d <infile> <outfile> to decompress GZ archive\n"
         b"        QUELLBOX -y <switches> <files> to assume YES on all queries\n"
         b"\n"
         b"        GZIP compressed, PKZIP compressed and uncompressed TAR\n"
         b"        archives are supported.\n"
         b"\n")

NOT_SUPPORTED = b"\nquellbox: error - not a supported archive type\n"
JUNK = {"junk.bin": b"this is no archive of any kind\n" * 40}


class Usage(unittest.TestCase):
    def test_no_argument_shows_banner_and_usage_with_status_1(self):
        r = run([])
        self.assertEqual(r.status, 1)
        self.assertTrue(r.stdout.startswith(BANNER + USAGE))
        self.assertTrue(r.stdout.endswith(b"\n\n"))
        self.assertEqual(r.stderr, b"")
        self.assertEqual(r.files, {})

    def test_usage_closing_paragraphs_are_indented_like_the_rest(self):
        tail = run([]).stdout[len(BANNER + USAGE):]
        paragraphs = tail.rstrip(b"\n").split(b"\n\n")
        self.assertEqual([len(p.split(b"\n")) for p in paragraphs], [2, 3])
        for line in tail.split(b"\n"):
            if line:
                self.assertTrue(line.startswith(b"        "), line)

    def test_banner_ends_with_an_empty_line(self):
        self.assertTrue(BANNER.startswith(b"\nQUELLBOX Decompression Utility 0.95 freeware version\n"))
        self.assertTrue(BANNER.endswith(b"\n\n"))


class OptionRefusals(unittest.TestCase):
    """Each refusal: its line, then the abort lines with a count of 1, status 2."""

    MUST_SPECIFY = b"\nquellbox: error - must specify output file"
    CASES = [
        (["-l"], b"\nquellbox: error - missing filename"),
        (["-x"], b"\nquellbox: error - missing filename"),
        (["-y", "-t"], b"\nquellbox: error - missing filename"),
        (["/l"], b"\nquellbox: error - missing filename"),
        (["-x", "a.tgz"], b"\nquellbox: error - unknown command line option 'x'"),
        (["-D", "a.tgz", "out"], b"\nquellbox: error - unknown command line option 'D'"),
        (["-g", "a.tgz", "out"], b"\nquellbox: error - unknown command line option 'g'"),
        (["/x", "a.tgz"], b"\nquellbox: error - unknown command line option 'x'"),
        (["-d", "in.gz"], MUST_SPECIFY),
        (["-G", "in.gz"], MUST_SPECIFY),
        (["-y", "-d", "in.gz"], MUST_SPECIFY),
        (["-d", "-y"], MUST_SPECIFY),
        (["a.tgz", "."], b"\nquellbox: error - '.' is not a valid filespec."),
    ]

    def test_refusals_print_their_line_and_abort(self):
        for args, line in self.CASES:
            with self.subTest(args=args):
                r = run(args)
                self.assertEqual(r.status, 2)
                self.assertEqual(r.body(), line + abort_lines(1))
                self.assertEqual(r.stderr, b"")

    def test_a_lone_slash_is_the_option_mark_without_a_letter(self):
        # As a lone "-": the option rules with no letter, whatever they print
        # for it; longer arguments beginning with "/" stay paths.
        self.assertEqual(run(["/"]).body(), b"\nquellbox: error - missing filename" + abort_lines(1))
        for args in (["/", "a.tgz"], ["/", "/", "a.tgz"], ["-y", "/", "a.tgz", "out"]):
            with self.subTest(args=args):
                r = run(args, inputs={"a.tgz": b""})
                dash = run([a if a != "/" else "-" for a in args], inputs={"a.tgz": b""})
                self.assertEqual((r.status, r.stdout, r.stderr), (2, dash.stdout, dash.stderr))
                self.assertTrue(r.body().startswith(b"\nquellbox: error - unknown command line option '"))
        for path in ("/nonexistent", "/ab", "//x"):
            with self.subTest(path=path):
                r = run([path])
                self.assertEqual((r.status, r.body()), (1, b"\nquellbox: error - can't open %s.\n" % path.encode()))

    def test_output_test_counts_only_the_arguments_after_d(self):
        # -d is followed by two arguments, so it passes; the archive is the
        # last name and the output file becomes "*".
        for args in (["-d", "-y", "x"], ["-d", "-l", "x"], ["-G", "x", "out"]):
            with self.subTest(args=args):
                r = run(args)
                self.assertEqual(r.status, 1)
                self.assertEqual(r.body(), b"\nquellbox: error - can't open x.\n")


class ArchiveNames(unittest.TestCase):
    def test_archive_that_cannot_be_opened_gives_status_1(self):
        r = run(["missing.tgz"])
        self.assertEqual(r.status, 1)
        self.assertEqual(r.body(), b"\nquellbox: error - can't open missing.tgz.\n")

    def test_a_directory_cannot_be_opened_as_an_archive(self):
        with tempfile.TemporaryDirectory() as absolute:
            for args in (["adir"], ["adir/"], ["."], [".."], [absolute], ["-l", "adir"], ["-t", "adir"],
                         ["-d", "adir", "out"], ["-y", "adir", "*.c"]):
                with self.subTest(args=args):
                    r = run(args, inputs={"adir/inside": b"x"})
                    name = args[-2] if args[0] == "-d" or len(args) == 3 else args[-1]
                    self.assertEqual((r.status, r.stderr), (1, b""))
                    self.assertEqual(r.body(), b"\nquellbox: error - can't open %s.\n" % name.encode())
                    self.assertNotIn("out", r.files)

    def test_unsupported_archive_ends_with_status_0(self):
        r = run(["junk.bin"], inputs=JUNK)
        self.assertEqual(r.status, 0)
        self.assertEqual(r.body(), NOT_SUPPORTED)
        self.assertEqual(r.stderr, b"")

    def test_absolute_archive_path_is_a_name_not_an_option(self):
        with tempfile.NamedTemporaryFile(suffix=".bin") as fh:
            fh.write(JUNK["junk.bin"])
            fh.flush()
            r = run([fh.name])
            self.assertEqual(r.status, 0)
            self.assertEqual(r.body(), NOT_SUPPORTED)
            r = run(["-l", fh.name])
            self.assertEqual(r.body(), NOT_SUPPORTED)
        r = run(["/nonexistent/dir/x.tgz"])
        self.assertEqual(r.body(), b"\nquellbox: error - can't open /nonexistent/dir/x.tgz.\n")

    def test_long_archive_name_is_held_whole(self):
        name = "d" * 90 + "/" + "e" * 90 + "/" + "archive" * 20 + ".bin"
        r = run([name], inputs={name: JUNK["junk.bin"]})
        self.assertEqual(r.status, 0)
        self.assertEqual(r.body(), NOT_SUPPORTED)
        r = run([name + "x"], inputs={name: JUNK["junk.bin"]})
        self.assertEqual(r.body(), b"\nquellbox: error - can't open %s.\n" % (name + "x").encode())

    def test_names_after_the_second_are_ignored_and_options_after_the_archive_are_names(self):
        r = run(["junk.bin", "-l", "-x", "more"], inputs=JUNK)
        self.assertEqual(r.status, 0)
        self.assertEqual(r.body(), NOT_SUPPORTED)

    def test_two_full_stops_are_a_valid_filespec(self):
        for spec in ["..", "./"]:
            r = run(["junk.bin", spec], inputs=JUNK)
            self.assertEqual((r.status, r.body()), (0, NOT_SUPPORTED))

    def test_long_option_words_act_by_their_second_character(self):
        for args in (["-list", "junk.bin"], ["-yes", "junk.bin"], ["-Test", "junk.bin"],
                     ["/y", "junk.bin"], ["-G", "junk.bin", "out"], ["-l", "-l", "-y", "junk.bin"]):
            with self.subTest(args=args):
                r = run(args, inputs=JUNK)
                self.assertEqual((r.status, r.body()), (0, NOT_SUPPORTED))


@harness.not_on_windows("FIFOs and POSIX signals")
class BreakKey(unittest.TestCase):
    def test_sigint_while_waiting_for_the_archive_ends_with_the_abort_lines(self):
        with tempfile.TemporaryDirectory() as work:
            fifo = os.path.join(work, "pipe.tgz")
            os.mkfifo(fifo)
            env = {"PATH": os.environ.get("PATH", "")}
            proc = subprocess.Popen(harness.command() + [fifo], cwd=work, env=env,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            # Open the writing end so the program's open returns and its read blocks.
            writer = os.open(fifo, os.O_WRONLY)
            time.sleep(0.3)
            proc.send_signal(signal.SIGINT)
            out, err = proc.communicate(timeout=10)
            os.close(writer)
            self.assertEqual(proc.returncode, 2)
            self.assertEqual(out, BANNER + abort_lines(1))
            self.assertEqual(err, b"")

    def test_sigint_on_a_terminal_ends_the_run_the_same_way(self):
        with tempfile.TemporaryDirectory() as work:
            fifo = os.path.join(work, "pipe.tgz")
            os.mkfifo(fifo)
            pid = os.fork()
            if pid == 0:
                try:
                    fd = os.open(fifo, os.O_WRONLY)
                    time.sleep(5)
                    os.close(fd)
                finally:
                    os._exit(0)
            try:
                r = run([fifo], tty=True, script=[(b"names.\n\n", signal.SIGINT)], timeout=20)
            finally:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            self.assertEqual(r.status, 2)
            self.assertEqual(r.screen, BANNER + abort_lines(1))


if __name__ == "__main__":
    unittest.main()
