#!/usr/bin/env python3
"""tnmap run at a prompt, typed as a person types it, through a pseudo-terminal:
line editing, continuation lines, Ctrl-C at a line and during a Load, help,
quit and exit, the history file (a statement of several lines as one
entry), UTF-8 text and the exit status. Usage: prompt_test.py TNMAP WORK
[--windows]; with --windows TNMAP runs tnmap.exe under wine, whose console
is the pseudo-terminal, and the sessions are those of the Windows prompt
(the console's own line editing, no history file)."""
import array
import fcntl
import os
import pty
import re
import select
import shutil
import signal
import struct
import sys
import termios
import threading
import time

tnmap, work = os.path.abspath(sys.argv[1]), sys.argv[2]
windows = sys.argv[3:] == ["--windows"]
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
os.chdir(work)
history = os.path.join(work, "history")
failures = []


class Failed(Exception):
    pass


class Session:
    """tnmap run on a pseudo-terminal of its own."""

    def __init__(self):
        # LC_ALL=C: the prompt reads UTF-8 whatever the locale says.
        env = dict(os.environ, TERM="xterm", TNMAP_HISTORY=history, LC_ALL="C")
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                os.execve(tnmap, [tnmap, "run"], env)
            finally:
                os._exit(127)
        self.ended = False
        self.seen = ""  # everything shown so far, escape sequences dropped
        self.mark = 0   # expect looks after this

    def read(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return False
        try:
            data = os.read(self.fd, 4096)
        except OSError:  # the terminal closed: tnmap ended
            return False
        if not data:
            return False
        text = data.decode("utf-8", "replace").replace("\r", "")
        # wine's console moves the cursor over a blank it writes
        text = re.sub(r"\x1b\[(\d*)C", lambda m: " " * int(m.group(1) or 1), text)
        self.seen += re.sub(r"\x1b\[[0-9;?]*[A-Za-z]|\x1b[=>]", "", text)
        return True

    def shown(self):
        """What is shown; of wine's console, which breaks lines at its width,
        with no line ends."""
        return self.seen.replace("\n", "") if windows else self.seen

    def expect(self, text, what):
        """Waits until text is shown after what was expected before (wine
        starting up can take its time)."""
        deadline = time.monotonic() + (30 if windows else 10)
        while True:
            at = self.shown().find(text, self.mark)
            if at >= 0:
                self.mark = at + len(text)
                return
            left = deadline - time.monotonic()
            if left <= 0 or not self.read(left):
                raise Failed(f"{what}: {text!r} not shown; the terminal shows:\n{self.shown()[self.mark:]}")

    # Before a Ctrl-C, the line is typed at its prompt: typed ahead while a
    # statement runs, the terminal itself would drop it on the Ctrl-C.
    # wine's console reads the terminal as it is only while a read of the
    # console waits, which begins a little after the prompt is shown: keys
    # come a moment after it, as a person's would.
    def type(self, keys):
        if windows:
            time.sleep(0.5)
        os.write(self.fd, keys.encode())

    def status(self):
        """The exit status, once tnmap has ended (within 10 seconds)."""
        while self.read(10):
            pass
        deadline = time.monotonic() + 10
        while True:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                break
            if time.monotonic() > deadline:
                raise Failed(f"tnmap did not end; the terminal shows:\n{self.shown()[self.mark:]}")
            time.sleep(0.1)
        os.close(self.fd)
        self.ended = True
        return os.waitstatus_to_exitcode(status)

    def stop(self):
        if not self.ended:
            os.kill(self.pid, signal.SIGKILL)
            self.status()


def run(session, steps):
    """Runs steps(session); a failed step ends the session."""
    try:
        steps(session)
    except Failed as failure:
        failures.append(str(failure))
        session.stop()


# A session that goes well: continuation, Ctrl-C, help, quit.
def first_session(s):
    s.expect(">> ", "the first prompt")
    s.type('c = Container(1, [2\r')
    s.expect(".. ", "an open bracket continues the line")
    s.type('3], "a\r')
    s.expect(".. ", "an open string continues the line")
    s.type('b")\r')
    s.expect("c = Container with 3 values", "the statement over three lines")
    s.expect(">> ", "the prompt after a result")
    s.type("c.Append(99")
    s.expect("c.Append(99", "the line being typed")
    s.type("\x03")
    s.expect("^C\n>> ", "Ctrl-C: a new prompt")
    s.type("x = [1\r")
    s.expect(".. ", "a continuation line")
    s.type("\x03")
    s.expect("^C\n>> ", "Ctrl-C at a continuation line: a new prompt")
    s.type("c.Count\r")
    s.expect("ans = 3", "Ctrl-C keeps the objects and drops the lines")
    s.type("help\r")
    s.expect("Ctrl-C drops the line", "help")
    s.type('disp("from the history")\r')
    s.expect("from the history", "disp")
    s.type('disp("Zürich")\r')
    s.expect('"Zürich"', "a string typed in UTF-8")
    s.type("disp(13)\x1b[D\x1b[D2\r")  # two steps left, then a 2 typed in
    s.expect("\n123\n", "line editing")
    s.type("quit\r")
    status = s.status()
    if status != 0:
        raise Failed(f"a session without failures ended with status {status}")
    try:
        with open(history) as f:
            kept = f.read()
    except OSError as e:
        raise Failed(f"no history file: {e}")
    # The file escapes blanks and backslashes as vis(3) does.
    entries = [re.sub(r"\\([0-7]{3})|\\\\", lambda m: chr(int(m.group(1), 8)) if m.group(1) else "\\", line)
               for line in kept.splitlines()[1:]]
    for entry in ['c = Container(1, [2; 3], "a\\nb")', "c.Count", 'disp("Zürich")']:
        if entry not in entries:
            raise Failed(f"the history lacks the entry {entry!r}: {entries}")
    if any(entry.startswith("x = [1") or entry.startswith("3]") for entry in entries):
        raise Failed(f"the history keeps the lines of a statement one by one, or a line Ctrl-C dropped: {entries}")


# The next session finds the history: the statement of three lines is one
# entry, seven up; then up to the disp lines; a failed Load and a syntax
# error count, and exit ends with status 1.
def second_session(s):
    s.expect(">> ", "the first prompt")
    s.type("\x1b[A" * 7 + "\r")
    s.expect("c = Container with 3 values", "a statement of three lines, as one entry of the history")
    s.type("\x1b[A" * 5 + "\r")
    s.expect("from the history", "the history of the last session")
    s.type('m = Map();\r')
    s.expect(">> ", "a quiet statement")
    s.type('m.Load("missing.tnv")\r')
    s.expect("line 4: m.Load: the module could not load missing.tnv", "a failed Load")
    s.type("x = )\r")
    s.expect("line 5, column 5: syntax error", "a syntax error names the line typed")
    s.type("exit\r")
    status = s.status()
    if status != 1:
        raise Failed(f"a session with failures ended with status {status}, not 1")


class EndlessFile:
    """A value file that never ends: a named pipe written on by a thread,
    values of 2.5 a piece, until stopped. The module looks at its first 8
    bytes for a compound file's signature, then opens it again and reads from
    the start: the 8 bytes go first, alone, and then the file."""

    def __init__(self, path):
        os.mkfifo(path)
        self.fd = os.open(path, os.O_RDWR | os.O_NONBLOCK)  # opens at once, and keeps the pipe open
        self.stop = False
        self.thread = threading.Thread(target=self.write)
        self.thread.start()

    def waiting(self):
        count = array.array("i", [0])
        fcntl.ioctl(self.fd, termios.FIONREAD, count)
        return count[0]

    def write(self):
        os.write(self.fd, bytes(8))
        while self.waiting() and not self.stop:
            time.sleep(0.01)
        chunk = (bytes.fromhex("04100100000001000000") + struct.pack("<d", 2.5)) * 2000
        left = bytes.fromhex("FF3123020300") + chunk
        while not self.stop:  # a full pipe takes part of a write, or none of it
            try:
                left = left[os.write(self.fd, left):] or chunk
            except BlockingIOError:
                pass
            time.sleep(0.01)

    def close(self):
        self.stop = True
        self.thread.join()
        os.close(self.fd)


class SlowReader:
    """A named pipe read slowly by a thread, as a slow disk takes a save."""

    def __init__(self, path):
        os.mkfifo(path)
        self.path, self.stop = path, False
        self.thread = threading.Thread(target=self.read)
        self.thread.start()

    def read(self):
        fd = os.open(self.path, os.O_RDONLY | os.O_NONBLOCK)  # waits for no writer
        while not self.stop:
            if select.select([fd], [], [], 0.05)[0]:
                try:
                    os.read(fd, 4096)
                except BlockingIOError:
                    pass
            time.sleep(0.01)
        os.close(fd)

    def close(self):
        self.stop = True
        self.thread.join()


# Ctrl-C while a Load reads a file that never ends: the Load stops, the
# Container keeps what it read, and the session goes on; then while a Save
# of all that writes to a slow file.
def stopped_load(s):
    endless = EndlessFile(os.path.join(work, "endless.tnv"))
    try:
        s.expect(">> ", "the first prompt")
        s.type("c = Container(1);\r")
        s.expect(">> ", "a quiet statement")
        s.type('c.Load("endless.tnv")\r')
        deadline = time.monotonic() + 20
        while endless.waiting() == 0 and time.monotonic() < deadline:  # not read from yet
            time.sleep(0.05)
        time.sleep(0.5)
        s.type("\x03")
        s.expect("line 2: c.Load: stopped by Ctrl-C; the Container kept the ", "Ctrl-C stops a Load")
        s.expect(" values read before it", "what the Container kept")
    finally:
        endless.close()
    s.type("c.Count\r")
    s.expect("ans = ", "the Container after the Load stopped")
    start = s.mark
    s.expect(">> ", "its count")
    count = s.shown()[start:s.mark - 3].strip()
    if not count.isdigit() or int(count) < 2:
        raise Failed(f"the Container holds {count!r} values after the stopped Load")
    slow = SlowReader(os.path.join(work, "slow.tnv"))
    try:
        s.type('c.Save("slow.tnv")\r')
        time.sleep(0.5)
        s.type("\x03")
        s.expect("line 4: c.Save: stopped by Ctrl-C; slow.tnv was not saved", "Ctrl-C stops a Save")
    finally:
        slow.close()
    s.type("quit\r")
    status = s.status()
    if status != 1:
        raise Failed(f"a session with a stopped Load ended with status {status}, not 1")


# The Windows console: UTF-8 text typed, Ctrl-C at a continuation line, help
# and quit. (wine's console drops Ctrl-Z, so Ctrl-Z and Enter go untried.)
def windows_session(s):
    s.expect(">> ", "the first prompt")
    s.type('disp("Zürich")\r')
    s.expect('"Zürich"', "a string typed at the console")
    s.type("c = Container(1, [2\r")
    s.expect(".. ", "an open bracket continues the line")
    s.type("\x03")
    s.expect("^C", "Ctrl-C at a continuation line")
    s.expect(">> ", "a new prompt after Ctrl-C")
    s.type("c = Container(1, [2\r")
    s.expect(".. ", "an open bracket continues the line")
    s.type("3])\r")
    s.expect("c = Container with 2 values", "Ctrl-C dropped the lines before")
    s.type("help\r")
    s.expect("the console", "help says where earlier lines are")
    s.type("quit\r")
    status = s.status()
    if status != 0:
        raise Failed(f"a session without failures ended with status {status}")


if windows:
    run(Session(), windows_session)
    run(Session(), stopped_load)
else:
    run(Session(), first_session)
    run(Session(), second_session)
    run(Session(), stopped_load)

for failure in failures:
    print("FAIL:", failure, file=sys.stderr)
sys.exit(1 if failures else 0)
