"""End-to-end harness: runs the built quellbox in a fresh directory.

run() starts the program with given arguments and environment, with standard
input from bytes (or nothing) or on a pseudo-terminal on which a script types
keys, under a time limit. It returns the exit status, both output streams,
the terminal's screen text and the files and directories the run made.
"""

import codecs
import contextlib
import errno
import os
import pty
import re
import select
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import termios
import time
import unittest
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
FIXTURES = os.path.join(ROOT, "tests", "fixtures")


def program(faults=False):
    """Path of the program under test (QUELLBOX or build/quellbox)."""
    if faults:
        return os.environ.get("QUELLBOX_FAULTS", os.path.join(ROOT, "build", "quellbox_faults"))
    return os.environ.get("QUELLBOX", os.path.join(ROOT, "build", "quellbox"))


def runner():
    """The words placed before the program in argv: QUELLBOX_RUNNER, shell-split
    (an emulator such as "qemu-s390x", or "wine"), or none. The
    first word is made a full path, so that it can be exec'd as it is."""
    words = shlex.split(os.environ.get("QUELLBOX_RUNNER", ""))
    if words and os.sep not in words[0]:
        words[0] = shutil.which(words[0]) or words[0]
    return words


# The runner's words, once for the whole run.
RUNNER = runner()


def command(faults=False):
    """argv start for running the program under test: the runner, then the path."""
    return RUNNER + [program(faults)]


@contextlib.contextmanager
def wrapped_program(script):
    """Within the block, run() starts the shell script `script` (bytes) in
    place of the program, with no runner before it: the script holds the
    program's whole command (command(), made before the block), and starts
    it as it likes."""
    global RUNNER
    fd, wrapper = tempfile.mkstemp(prefix="qb-wrapper-", suffix=".sh")
    os.write(fd, script)
    os.close(fd)
    os.chmod(wrapper, 0o755)
    saved, saved_runner = os.environ.get("QUELLBOX"), RUNNER
    os.environ["QUELLBOX"] = wrapper
    RUNNER = []
    try:
        yield wrapper
    finally:
        if saved is None:
            os.environ.pop("QUELLBOX", None)
        else:
            os.environ["QUELLBOX"] = saved
        RUNNER = saved_runner
        os.unlink(wrapper)


def long_run(reason):
    """unittest skip decorator for a long load or fault run, left out when
    QUELLBOX_SKIP_LONG is set (for a quicker look, under an emulator above
    all)."""
    return unittest.skipIf(os.environ.get("QUELLBOX_SKIP_LONG", "") not in ("", "0"),
                           "QUELLBOX_SKIP_LONG: %s" % reason)



# QUELLBOX_TEXT_MODE=crlf: the program is the Windows build, whose standard
# output and error are in text mode: every line feed must come as CR LF.
# Results carry the streams with that CR taken out again, so expectations
# are the same for every build.
WINDOWS = os.environ.get("QUELLBOX_TEXT_MODE") == "crlf"


def _byte_as_character(error):
    return error.object[error.start:error.end].decode("latin-1"), error.end


codecs.register_error("qb-byte-as-character", _byte_as_character)


def disk_name(name):
    """The name (str, as os.listdir gives it) of the file the program makes
    for the name bytes `name`. The Windows build gives the system valid
    UTF-8 as its characters and any other byte as the character of its
    number; elsewhere the bytes are the name."""
    if WINDOWS:
        return name.decode("utf-8", "qb-byte-as-character")
    return name.decode("utf-8", "surrogateescape")


def not_on_windows(reason):
    """unittest skip decorator for what the Windows build cannot have."""
    return unittest.skipIf(WINDOWS, "not on Windows: " + reason)


def only_on_windows(test):
    return unittest.skipUnless(WINDOWS, "the Windows build only")(test)


def from_text_mode(stream, what="output"):
    """The bytes the program wrote, from what a text-mode stream delivered.

    For the Windows build every line feed must follow a carriage return
    (AssertionError otherwise); that carriage return is dropped.
    """
    if not WINDOWS or not stream:
        return stream
    at = stream.find(b"\n")
    while at >= 0:
        if at == 0 or stream[at - 1:at] != b"\r":
            raise AssertionError("%s: line feed without carriage return at byte %d: %r"
                                 % (what, at, stream[max(0, at - 40):at + 1]))
        at = stream.find(b"\n", at + 1)
    return stream.replace(b"\r\n", b"\n")


# The banner every run prints first.
BANNER = (b"\nQUELLBOX Decompression Utility 0.95 freeware version\n"
          b"Extracts TGZ, ZIP and TAR archives under DOS 8.3 names.\n\n")

LISTING_HEADER = (b"\nSize\tDate  Year Time  Name [DOS Name]\n"
                  b"------- ----- ---- ----- ---------------------------------------------------\n")
LISTING_FOOTER = b"------- ----- ---- ----- ---------------------------------------------------\n"


def abort_lines(count):
    return b"\nquellbox: error - aborted, file may be corrupt.\nquellbox: found %d errors\n" % count


@dataclass
class Result:
    status: int
    stdout: bytes
    stderr: bytes
    screen: bytes  # what reached the pseudo-terminal (b"" without one)
    files: dict = field(default_factory=dict)  # relative path -> bytes, or None for a directory
    workdir: str = ""
    timed_out: bool = False
    tty_lflag: int = None  # with tty: the terminal's local modes after the run
    wine_lost_start: bool = False  # Wine ended before the program was loaded

    def body(self):
        """Standard output without the banner."""
        assert self.stdout.startswith(BANNER), self.stdout[:200]
        return self.stdout[len(BANNER):]


def snapshot(root, skip=()):
    """Relative path -> content (bytes) or None (directory), below root."""
    found = {}
    for dirpath, dirnames, filenames in os.walk(root):
        rel_dir = os.path.relpath(dirpath, root)
        for d in dirnames:
            rel = os.path.normpath(os.path.join(rel_dir, d))
            if rel not in skip:
                found[rel] = None
        for f in filenames:
            rel = os.path.normpath(os.path.join(rel_dir, f))
            if rel in skip:
                continue
            path = os.path.join(dirpath, f)
            try:
                mode = os.stat(path).st_mode
                if not stat.S_ISREG(mode):
                    # Opening a FIFO would wait for a writer; a device is not read.
                    found[rel] = b"<not a regular file>"
                    continue
                with open(path, "rb") as fh:
                    found[rel] = fh.read()
            except OSError:
                found[rel] = b"<unreadable>"
    return found


def runner_env():
    """The runner's own settings: Wine's prefix and debug channels, and for
    the Windows build a UTF-8 locale, in which Wine keeps every wide file
    name on the disk. Wine's messages are all off but its virtual memory
    errors, whose one line tells a start that Wine lost (see below)."""
    if not RUNNER:
        return {}
    settings = {k: v for k, v in os.environ.items() if k.startswith("WINE") or k == "HOME"}
    if WINDOWS:
        settings["LC_ALL"] = "C.UTF-8"
        settings["WINEDEBUG"] = WINE_DEBUG
    return settings


def _environment(tz, env):
    base = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C"}
    base.update(runner_env())
    if tz is not None:
        base["TZ"] = tz
    if env:
        base.update(env)
    return base


def run(args, inputs=None, tz=None, env=None, stdin=None, tty=False, script=(),
        timeout=60, workdir=None, faults=False, stdout_tty=True, keep=False):
    """Runs quellbox in a fresh directory.

    args: the command-line arguments (archive names relative to the directory).
    inputs: name -> bytes, files placed in the directory before the run (they
        are left out of Result.files unless changed... they are listed too,
        under their names, so tests can see overwrites).
    tz: the value of TZ, or None to leave it unset.
    stdin: bytes for standard input (a pipe), or None for an empty one.
    tty: run on a pseudo-terminal; standard input is then the terminal.
    script: with tty, a list of steps: (expect, send) where expect is bytes
        that must appear on the screen (as the program wrote it, "\\n" not
        "\\r\\n"; after the previous match), or KEY_READ, before send
        (bytes, a signal number, or a procedure called with a TtyControl)
        is delivered.
    stdout_tty: with tty, whether standard output is the terminal too (else a
        pipe, so the prompts are buffered and only echoes reach the screen).
    """
    if tty and WINDOWS:
        raise unittest.SkipTest("not on Windows: needs a POSIX terminal (test_windows.py drives "
                                "Wine's console)")
    made_dir = workdir is None
    if made_dir:
        workdir = tempfile.mkdtemp(prefix="qb-e2e-")
    _place_inputs(workdir, inputs)
    argv = command(faults) + list(args)
    environment = _environment(tz, env)
    if RUNNER:
        timeout *= 3  # an emulator starts and runs the program slower
    try:
        if tty:
            result = _run_tty(argv, workdir, environment, script, timeout, stdout_tty)
        else:
            result = _run_pipes(argv, workdir, environment, stdin, timeout)
            for retry in range(WINE_RETRIES + 1):
                if not result.wine_lost_start:
                    break
                if retry == WINE_RETRIES:
                    raise AssertionError("Wine lost the start of %s %d times in a row: %r"
                                         % (args, retry + 1, WINE_LOST_START))
                sys.stderr.write("harness: Wine lost the start of %s (%s); starting it again\n"
                                 % (args, WINE_LOST_START.decode().strip()))
                result = _run_pipes(argv, workdir, environment, stdin, timeout)
        result.files = snapshot(workdir)
        result.workdir = workdir
        return result
    finally:
        if made_dir and not keep:
            shutil.rmtree(workdir, ignore_errors=True)


def _place_inputs(workdir, inputs):
    for name, data in (inputs or {}).items():
        path = os.path.join(workdir, name)
        os.makedirs(os.path.dirname(path) or workdir, exist_ok=True)
        with open(path, "wb") as fh:
            fh.write(data)


# A script step's expectation: the program has turned the terminal's echo
# off, i.e. it is reading a key in raw mode. For keys typed when nothing is
# shown first: typed earlier (a slow start under an emulator), the terminal
# would echo them itself.
KEY_READ = object()


def environment(tz=None, env=None):
    """The environment of a run: PATH, the C locale, TZ when given, the
    runner's settings, and `env`."""
    return _environment(tz, env)


# Wine's messages in every run of the Windows build: none but its virtual
# memory errors. One of those lines tells a start that Wine lost: Debian's
# wine64 is loaded at a fixed address without a preloader, so with address
# randomisation on (the runner turns it off with setarch -R) its heap now
# and then covers the page where Wine must map the shared user data, and
# Wine ends with status 1 before any Windows code is loaded. Nothing of the
# program ran, so only such a start is made again (in the same directory,
# untouched), at most this many times, and said on standard error.
WINE_DEBUG = "-all,err+virtual"
WINE_LOST_START = (b"err:virtual:virtual_alloc_first_teb wine: failed to map the shared user "
                   b"data: c0000018\n")
WINE_RETRIES = 2

# A line of that channel on the program's standard error, ended by a bare
# line feed: the program's own lines end with CR LF, so none is taken for
# Wine's. These lines are left out of the stderr that tests compare; any
# but the lost start's is copied to the harness's own.
WINE_MESSAGE = re.compile(rb"^(?:[0-9a-f]{4,8}:)*err:virtual:[^\r\n]*\n", re.MULTILINE)


def _without_wine_messages(stderr):
    messages = WINE_MESSAGE.findall(stderr)
    for line in messages:
        if line != WINE_LOST_START:
            sys.stderr.write("harness: Wine: %s" % line.decode("utf-8", "replace"))
    return WINE_MESSAGE.sub(b"", stderr), messages


def _run_pipes(argv, cwd, environment, stdin, timeout):
    if WINDOWS:
        return _run_pipes_wine(argv, cwd, environment, stdin, timeout)
    try:
        proc = subprocess.run(argv, cwd=cwd, env=environment, input=stdin or b"",
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=timeout, start_new_session=True)
        return Result(proc.returncode, from_text_mode(proc.stdout, "stdout"),
                      from_text_mode(proc.stderr, "stderr"), b"")
    except subprocess.TimeoutExpired as exc:
        return Result(-1, exc.stdout or b"", exc.stderr or b"", b"", timed_out=True)


def _run_pipes_wine(argv, cwd, environment, stdin, timeout):
    """A run of the Windows build. One past its time limit fails the test
    at once with its threads' stacks, taken before it is killed: every case
    ends at once on Linux, so a run that never ends under Wine is a hang to
    be seen, never run again."""
    proc = subprocess.Popen(argv, cwd=cwd, env=environment, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            start_new_session=True)
    try:
        stdout, stderr = proc.communicate(stdin or b"", timeout=timeout)
    except subprocess.TimeoutExpired:
        stacks = wine_stacks(proc.pid, argv[len(RUNNER)], environment)
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        try:
            stdout, stderr = proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            stdout, stderr = b"", b""
        raise AssertionError("%s ran past its time limit of %d s under Wine\n"
                             "stdout: %r\nstderr: %r\n%s"
                             % (shlex.join(argv), timeout, stdout[-2000:], stderr[-2000:], stacks))
    stderr, messages = _without_wine_messages(stderr)
    if proc.returncode == 1 and not stdout and not stderr and messages == [WINE_LOST_START]:
        return Result(1, b"", b"", b"", wine_lost_start=True)
    return Result(proc.returncode, from_text_mode(stdout, "stdout"),
                  from_text_mode(stderr, "stderr"), b"")


def wine_stacks(pid, exe, environment):
    """The stacks of every thread of the Windows programs named `exe` that
    run now (Wine's debugger, which reads the program's DWARF 4), or, when
    it shows none, those of the Wine process `pid` as gdb sees them. Text
    for a failure message; each tool is given half a minute."""
    name = os.path.basename(exe).lower()
    env = dict(environment, WINEDEBUG="-all")
    # The debugger is a Wine program too: it starts as the runner starts Wine.
    before_wine = next((RUNNER[:at] for at, word in enumerate(RUNNER)
                        if os.path.basename(word).startswith("wine")), [])
    try:
        out = subprocess.run(before_wine + ["winedbg", "--command", "bt all"], env=env,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, timeout=30).stdout
        keep, blocks = False, []
        for line in out.decode("utf-8", "replace").splitlines():
            if line.startswith("Backtracing for thread"):
                keep = line.lower().rstrip("):").endswith("\\" + name)
            if keep:
                blocks.append(line)
        if blocks:
            return "threads of %s (winedbg bt all):\n%s\n" % (name, "\n".join(blocks))
    except (OSError, subprocess.TimeoutExpired) as exc:
        out = ("winedbg: %s" % exc).encode()
    try:
        gdb = subprocess.run(["gdb", "-p", str(pid), "-batch", "-nx", "-ex", "thread apply all bt"],
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, timeout=30).stdout
        return "winedbg showed no thread of %s (%r); gdb on Wine's process %d:\n%s\n" % (
            name, out[-500:], pid, gdb.decode("utf-8", "replace"))
    except (OSError, subprocess.TimeoutExpired) as exc:
        return "no stacks: winedbg showed no thread of %s (%r), gdb: %s\n" % (name, out[-500:], exc)


def _read_available(fd, wait):
    try:
        ready, _, _ = select.select([fd], [], [], wait)
    except InterruptedError:
        return b""
    if not ready:
        return b""
    try:
        return os.read(fd, 65536)
    except OSError as exc:
        if exc.errno == errno.EIO:
            return None  # the terminal closed
        raise


def _run_tty(argv, cwd, environment, script, timeout, stdout_tty):
    out_r, out_w = os.pipe()
    err_r, err_w = os.pipe()
    pid, master = pty.fork()
    if pid == 0:  # child: the pty is stdin/stdout/stderr and the controlling terminal
        try:
            os.chdir(cwd)
            if not stdout_tty:
                os.dup2(out_w, 1)
            os.dup2(err_w, 2)
            os.execve(argv[0], argv, environment)
        finally:
            os._exit(127)
    os.close(out_w)
    os.close(err_w)
    screen = b""
    stdout = b""
    stderr = b""
    steps = list(script)
    searched = 0
    deadline = time.monotonic() + timeout
    status = None
    timed_out = False
    fds = {master: "screen", out_r: "out", err_r: "err"}
    while True:
        if time.monotonic() > deadline:
            timed_out = True
            os.kill(pid, signal.SIGKILL)
            break
        # Deliver every step whose expectation is met.
        shown = screen.replace(b"\r\n", b"\n")  # as the program wrote it
        while steps:
            expect, send = steps[0]
            if expect is KEY_READ:
                at = -1 if termios.tcgetattr(master)[3] & termios.ECHO else searched
                expect = b""
            else:
                at = shown.find(expect, searched) if expect else searched
            if at < 0:
                break
            searched = at + len(expect)
            steps.pop(0)
            time.sleep(0.05)
            if isinstance(send, int):
                os.kill(pid, send)
            elif callable(send):
                send(TtyControl(pid, master))
            else:
                os.write(master, send)
        try:
            ready, _, _ = select.select(list(fds), [], [], 0.05)
        except InterruptedError:
            ready = []
        for fd in ready:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                chunk = b""
            if not chunk:
                del fds[fd]
                continue
            if fds[fd] == "screen":
                screen += chunk
            elif fds[fd] == "out":
                stdout += chunk
            else:
                stderr += chunk
        if status is None:
            done, raw = os.waitpid(pid, os.WNOHANG)
            if done:
                status = os.waitstatus_to_exitcode(raw)
        if status is not None and (master not in fds or not ready):
            # Drain what is left.
            for fd in list(fds):
                while True:
                    chunk = _read_available(fd, 0.05)
                    if not chunk:
                        break
                    if fd == master:
                        screen += chunk
                    elif fd == out_r:
                        stdout += chunk
                    else:
                        stderr += chunk
            break
    if status is None:
        _, raw = os.waitpid(pid, 0)
        status = os.waitstatus_to_exitcode(raw)
    try:
        lflag = termios.tcgetattr(master)[3]  # a pty's master shows the slave's modes
    except termios.error:
        lflag = None
    for fd in (master, out_r, err_r):
        try:
            os.close(fd)
        except OSError:
            pass
    # The terminal turns "\n" into "\r\n" on output; give tests the program's bytes.
    screen = screen.replace(b"\r\n", b"\n")
    if stdout_tty:
        stdout = screen
    return Result(status, stdout, stderr, screen, timed_out=timed_out, tty_lflag=lflag)


@dataclass
class TtyControl:
    """What a procedure in a tty script gets: the program's process and the
    terminal's master side (termios.tcgetattr on it shows the modes)."""
    pid: int
    master: int

    def lflag(self):
        return termios.tcgetattr(self.master)[3]

    def type(self, data):
        os.write(self.master, data)


def have(tool):
    return shutil.which(tool) is not None


def need(*tools):
    """unittest skip decorator unless every tool is on PATH."""
    missing = [t for t in tools if not have(t)]
    return unittest.skipIf(missing, "missing tools: %s" % " ".join(missing))


def sh(command, cwd=None, input=None):
    """Runs a shell command for making test archives; returns its stdout."""
    return subprocess.run(command, shell=True, cwd=cwd, input=input, check=True,
                          stdout=subprocess.PIPE).stdout
