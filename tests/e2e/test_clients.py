"""One scripted session with each of the usual clients: telnet and TinyFugue on a terminal
driven by expect, and nc on pipes. Each logs in, runs a command and sees its reply."""

import os
import shutil
import subprocess

import harness

SESSION = [("connect Tester", "*** Connected ***"), ("; 6 * 7", "=> 42"), ("probe ball", '"ball", #4')]


def tcl_quoted(text):
    return '"' + "".join("\\" + ch if ch in '\\"[]$' else ch for ch in text) + '"'


def expect_script(command, steps, quit_line=None):
    """An expect program that runs command on a terminal, waits for the greeting, then sends
    each line and waits for its reply; it exits 1 on a time-out, 0 when every reply came."""
    lines = ["set timeout %d" % harness.WAIT, "log_user 1",
             "spawn " + " ".join(tcl_quoted(word) for word in command),
             "proc await {text} {\n"
             "  expect -exact $text {return} timeout {puts \"TIMED OUT waiting for $text\"; exit 1} eof {puts \"EOF waiting for $text\"; exit 1}\n"
             "}",
             "await " + tcl_quoted("PROBE-WORLD")]
    for send, reply in steps:
        lines += ["send -- " + tcl_quoted(send + "\r"), "await " + tcl_quoted(reply)]
    if quit_line:
        lines.append("send -- " + tcl_quoted(quit_line + "\r"))
    lines += ["close", "wait", "exit 0"]
    return "\n".join(lines) + "\n"


class Clients(harness.ServerTest):

    def run_expect(self, command, quit_line=None, env=None):
        script = os.path.join(self.server.dir, "session.exp")
        with open(script, "w") as f:
            f.write(expect_script(command, SESSION, quit_line))
        done = subprocess.run(["expect", script], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=3 * harness.WAIT, env=env)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr + "\n" + self.server.tail())
        return done.stdout

    def require(self, program):
        if not shutil.which(program):
            self.fail("%s is not installed (scripts/install-deps installs it)" % program)

    def test_telnet(self):
        self.require("telnet")
        self.require("expect")
        self.run_expect(["telnet", "127.0.0.1", str(self.server.port)])
        self.server.expect_log("CONNECTED: Tester (#3)")

    def test_tinyfugue(self):
        self.require("tf5")
        self.require("expect")
        env = dict(os.environ, TERM="dumb", HOME=self.server.dir)
        self.run_expect(["tf5", "-f", "127.0.0.1", str(self.server.port)], quit_line="/quit", env=env)
        self.server.expect_log("CONNECTED: Tester (#3)")

    def test_nc(self):
        self.require("nc")
        nc = subprocess.Popen(["nc", "-N", "127.0.0.1", str(self.server.port)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE)
        self.addCleanup(lambda: (nc.kill(), nc.wait(), nc.stdout.close()))
        os.set_blocking(nc.stdout.fileno(), False)
        received = bytearray()

        def arrived(text):
            try:
                received.extend(os.read(nc.stdout.fileno(), 65536))
            except BlockingIOError:
                pass
            return text.encode() in received

        def await_text(text):
            harness.wait_until(lambda: arrived(text), repr(text), context=lambda: received.decode(errors="replace"))

        await_text("PROBE-WORLD")
        for send, reply in SESSION:
            nc.stdin.write(send.encode() + b"\n")
            nc.stdin.flush()
            await_text(reply)
        nc.stdin.close()  # -N passes the end on; the server closes, and nc ends
        self.assertEqual(nc.wait(harness.WAIT), 0)
        self.server.expect_log("CLIENT DISCONNECTED: Tester (#3)")


if __name__ == "__main__":
    harness.main()
