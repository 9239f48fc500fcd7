"""Drives the real server binary over loopback for the end-to-end tests.

A Server runs the binary on a copy of a fixture database in a fresh directory, on a free
port, logging to a file there; a Client is one line-oriented connection to it. Every wait
polls with a bound and fails with the end of the server's log, never sleeps a fixed time.
Each test file runs as `python3 <file> <path of the vantorel binary>`.
"""

import glob
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
FIXTURES = os.path.join(HERE, "fixtures")
LISTENING = "LISTEN: #0 now listening on"
WAIT = 10.0  # seconds; no single wait of a test takes longer
POLL = 0.02

BINARY = None  # set by main()


def free_port():
    """A port nothing listens on right now, on 127.0.0.1."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, what, timeout=WAIT, context=lambda: ""):
    """Polls predicate until it returns something true, which is returned."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out after %.0f s waiting for %s\n%s" % (timeout, what, context()))
        time.sleep(POLL)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def read_text(path):
    with open(path, errors="replace") as f:
        return f.read()


class Server:
    """One run of the binary at a time, in its own directory; start() again restarts it."""

    def __init__(self, fixture="probe.db", directory=None):
        self.dir = directory or tempfile.mkdtemp(prefix="vantorel-e2e-")
        self.input = os.path.join(self.dir, "in.db")
        self.output = os.path.join(self.dir, "out.db")
        if fixture:
            shutil.copyfile(os.path.join(FIXTURES, fixture), self.input)
        self.process = None
        self.runs = 0
        self.log_path = None
        self.cursor = 0

    def start(self, input_db=None, options=(), preexec_fn=None):
        """Starts the binary on input_db (default in.db), writing out.db; returns once it listens."""
        assert self.process is None or self.process.poll() is not None, "already running"
        self.runs += 1
        self.port = free_port()
        self.log_path = os.path.join(self.dir, "server-%d.log" % self.runs)
        self.cursor = 0
        env = dict(os.environ)
        # The server closes its standard error when it logs to a file: sanitizer reports go
        # to files that stop() looks at.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":log_path=" + os.path.join(self.dir, "sanitizer")
        env["UBSAN_OPTIONS"] = env.get("UBSAN_OPTIONS", "") + ":log_path=" + os.path.join(self.dir, "sanitizer")
        command = [BINARY, "-l", self.log_path, *options, input_db or self.input, self.output,
                   "-4", "127.0.0.1", "-6", "::1", str(self.port)]
        self.process = subprocess.Popen(command, cwd=self.dir, env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        preexec_fn=preexec_fn)
        self.expect_log(LISTENING)
        return self

    @property
    def pid(self):
        return self.process.pid

    def log(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def tail(self, lines=40):
        text = self.log().splitlines()[-lines:]
        status = "" if self.process is None else " (exit status %s)" % self.process.poll()
        return "--- end of %s%s ---\n%s" % (self.log_path, status, "\n".join(text))

    def expect_log(self, pattern, timeout=WAIT):
        """Waits for a log line matching the regular expression after the previous match; the
        match object is returned."""
        compiled = re.compile(pattern if isinstance(pattern, re.Pattern) else re.escape(pattern))

        def found():
            m = compiled.search(self.log(), self.cursor)
            if m:
                return m
            if self.process.poll() is not None:
                raise AssertionError("server ended waiting for %r\n%s" % (pattern, self.tail()))
            return None

        m = wait_until(found, repr(pattern), timeout, self.tail)
        self.cursor = m.end()
        return m

    def hooks(self):
        """The hook calls logged by the probe world, in order, as (verb, args literal)."""
        return re.findall(r"> HOOK (\S+) (.*)", self.log())

    def connect(self):
        return Client(self.port, self)

    def signal(self, sig):
        os.kill(self.pid, sig)

    def wait_exit(self, timeout=WAIT):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("the server did not end\n" + self.tail())

    def stop(self):
        """SIGTERM, then the exit status (0 expected of a clean shutdown)."""
        self.signal(signal.SIGTERM)
        return self.wait_exit()

    def kill(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait(WAIT)

    def children(self):
        """The process ids of the server's children (the checkpoint child, mostly)."""
        found = []
        for path in glob.glob("/proc/%d/task/*/children" % self.pid):
            try:
                with open(path) as f:
                    found += [int(p) for p in f.read().split()]
            except FileNotFoundError:
                pass
        return found

    def sanitizer_reports(self):
        return "".join(read_text(p) for p in glob.glob(os.path.join(self.dir, "sanitizer*")))

    def clean_up(self):
        self.kill()
        shutil.rmtree(self.dir, ignore_errors=True)


class Client:
    """A TCP connection that reads the server's lines as they come."""

    def __init__(self, port, server=None):
        self.server = server
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        self.sock.setblocking(False)
        self.buffer = b""
        self.lines = []  # every line received, in order
        self.cursor = 0  # lines before it were matched already
        self.closed = False

    def send(self, line):
        self.sock.sendall(line.encode() + b"\r\n")

    def _receive(self, timeout):
        if self.closed:
            return
        ready, _, _ = select.select([self.sock], [], [], timeout)
        if not ready:
            return
        try:
            data = self.sock.recv(65536)
        except ConnectionResetError:
            data = b""
        if not data:
            self.closed = True
            return
        self.buffer += data
        *complete, self.buffer = self.buffer.split(b"\n")
        self.lines += [line.rstrip(b"\r").decode(errors="replace") for line in complete]

    def _context(self):
        server = "\n" + self.server.tail() if self.server else ""
        return "received: %r%s" % (self.lines[self.cursor:], server)

    def expect(self, text, timeout=WAIT):
        """Waits for a line containing text after the last one matched; returns the lines
        received up to and including it."""
        def found():
            for i in range(self.cursor, len(self.lines)):
                if text in self.lines[i]:
                    seen = self.lines[self.cursor:i + 1]
                    self.cursor = i + 1
                    return seen
            if self.closed:
                raise AssertionError("connection closed waiting for %r; %s" % (text, self._context()))
            self._receive(POLL)
            return None
        return wait_until(found, repr(text), timeout, self._context)

    def command(self, line, reply, timeout=WAIT):
        """Sends a line and waits for the reply; the reply's line is returned."""
        self.send(line)
        return self.expect(reply, timeout)[-1]

    def expect_closed(self, timeout=WAIT):
        def ended():
            self._receive(POLL)
            return self.closed
        wait_until(ended, "the server to close the connection", timeout, self._context)

    def close(self):
        self.sock.close()


class ServerTest(unittest.TestCase):
    """A test case with self.server on a copy of the probe world, started before each test;
    whatever it leaves running is killed afterwards."""

    fixture = "probe.db"
    start_server = True

    def setUp(self):
        self.server = Server(self.fixture)
        self.addCleanup(self.server.clean_up)
        self.clients = []
        self.addCleanup(lambda: [c.close() for c in self.clients])
        if self.start_server:
            self.server.start()

    def client(self):
        c = self.server.connect()
        self.clients.append(c)
        return c

    def login(self, name="Wizard"):
        c = self.client()
        c.expect("PROBE-WORLD")
        c.command("connect " + name, "*** Connected ***")
        return c

    def assertCleanExit(self):
        status = self.server.stop()
        self.assertEqual(status, 0, self.server.tail() + self.server.sanitizer_reports())
        self.assertEqual(self.server.sanitizer_reports(), "")


def main():
    """Runs the calling file's tests against the binary named on the command line."""
    global BINARY
    if len(sys.argv) < 2:
        sys.exit("usage: %s path/to/vantorel [unittest options]" % sys.argv[0])
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(module="__main__", verbosity=2)
