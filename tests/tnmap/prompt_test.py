#!/usr/bin/env python3
"""tnmap run at a prompt, typed as a person types it, through a pseudo-terminal:
line editing, continuation lines, Ctrl-C, help, quit and exit, the history
file, UTF-8 text and the exit status. Usage: prompt_test.py TNMAP WORK"""
import os
import pty
import re
import select
import shutil
import signal
import sys
import time

tnmap, work = os.path.abspath(sys.argv[1]), sys.argv[2]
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
        self.seen += re.sub(r"\x1b\[[0-9;?]*[A-Za-z]|\x1b[=>]", "", text)
        return True

    def expect(self, text, what):
        """Waits until text is shown after what was expected before."""
        deadline = time.monotonic() + 10
        while True:
            at = self.seen.find(text, self.mark)
            if at >= 0:
                self.mark = at + len(text)
                return
            left = deadline - time.monotonic()
            if left <= 0 or not self.read(left):
                raise Failed(f"{what}: {text!r} not shown; the terminal shows:\n{self.seen[self.mark:]}")

    # Before a Ctrl-C, the line is typed at its prompt: typed ahead while a
    # statement runs, the terminal itself would drop it on the Ctrl-C.
    def type(self, keys):
        os.write(self.fd, keys.encode())

    def status(self):
        """The exit status, once tnmap has ended."""
        while self.read(10):
            pass
        _, status = os.waitpid(self.pid, 0)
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
    for line in ["c.Count", "disp(", "3],"]:  # the file escapes blanks
        if line not in kept:
            raise Failed(f"the history file lacks {line!r}:\n{kept}")


# The next session finds the history (up arrow: quit, the disp lines);
# a failed Load and a syntax error count, and exit ends with status 1.
def second_session(s):
    s.expect(">> ", "the first prompt")
    s.type("\x1b[A\x1b[A\x1b[A\x1b[A\r")
    s.expect("from the history", "the history of the last session")
    s.type('m = Map();\r')
    s.expect(">> ", "a quiet statement")
    s.type('m.Load("missing.tnv")\r')
    s.expect("line 3: m.Load: the module could not load missing.tnv", "a failed Load")
    s.type("x = )\r")
    s.expect("line 4, column 5: syntax error", "a syntax error names the line typed")
    s.type("exit\r")
    status = s.status()
    if status != 1:
        raise Failed(f"a session with failures ended with status {status}, not 1")


run(Session(), first_session)
run(Session(), second_session)

for failure in failures:
    print("FAIL:", failure, file=sys.stderr)
sys.exit(1 if failures else 0)
