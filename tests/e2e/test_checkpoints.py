"""Checkpoints: a world killed after a checkpoint starts again as it was then, with its forked
and suspended tasks; a checkpoint child that is killed, or that runs out of disk, leaves the
last good file as it was; a shutdown dump on a full disk does too."""

import os
import resource
import signal

import harness

INFINITY = resource.RLIM_INFINITY


def limited_file_size(size):
    """For preexec_fn: files may grow to size bytes, and a write past that fails instead of
    killing the process."""
    def apply():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, INFINITY))
    return apply


class Checkpoints(harness.ServerTest):

    def checkpoint(self, succeeded="1"):
        self.server.signal(signal.SIGUSR2)
        self.server.expect_log("CHECKPOINTING due to remote request signal.")
        self.server.expect_log("> HOOK checkpoint_finished {%s}" % succeeded)

    def temporary_files(self):
        return sorted(n for n in os.listdir(self.server.dir) if n.startswith("out.db.#"))

    def test_restart_from_the_checkpoint(self):
        c = self.login("Wizard")
        c.command('; add_property(#0, "counter", 5, {#1, "r"})', "=> 0")
        c.command('; fork (5) server_log("FORKED " + tostr(#0.counter)); endfork', "=> 0")
        c.command('; fork (0) server_log("SUSPENDING"); suspend(5); server_log("RESUMED " + tostr(#0.counter)); endfork', "=> 0")
        self.server.expect_log("SUSPENDING")
        self.checkpoint()
        self.assertEqual(self.temporary_files(), [])
        c.command("; #0.counter = 99", "=> 99")
        self.server.kill()
        self.assertNotIn("> FORKED", self.server.log(), "the test was too slow for its delays")

        self.server.start(self.server.output)
        self.server.expect_log("> HOOK user_disconnected {#1}")  # the saved connection
        self.server.expect_log("> HOOK server_started {}")
        self.server.expect_log("> FORKED 5")
        c = self.login("Wizard")
        c.command("; #0.counter", "=> 5")
        self.server.cursor = 0
        self.server.expect_log("> RESUMED 5")
        self.assertCleanExit()

    def test_a_killed_checkpoint_child_leaves_the_old_file(self):
        self.checkpoint()
        before = harness.read_bytes(self.server.output)
        # Two million numbers to write keep the next checkpoint child busy long enough.
        c = self.login("Wizard")
        c.command("; l = {1}; for i in [1..21] l = {@l, @l}; endfor; #0.busy_done = l; return length(l);", "=> 2097152")
        self.server.signal(signal.SIGUSR2)
        child = harness.wait_until(self.server.children, "the checkpoint child", context=self.server.tail)[0]
        os.kill(child, signal.SIGKILL)
        self.server.expect_log("> HOOK checkpoint_finished {0}")
        self.assertEqual(harness.read_bytes(self.server.output), before)
        self.checkpoint()  # the next one is unharmed
        self.assertGreater(len(harness.read_bytes(self.server.output)), 4 * 2097152)
        self.assertEqual(self.temporary_files(), [])
        self.assertCleanExit()

    def fill_the_world(self, c):
        """Makes the world some 160 kB bigger, past the file size limit of these tests."""
        c.command('; s = "0123456789"; for i in [1..14] s = s + s; endfor; #0.busy_done = s; return length(s);', "=> 163840")

    def test_a_full_disk_fails_the_checkpoint_and_keeps_the_old_file(self):
        self.server.kill()
        self.server.start(preexec_fn=limited_file_size(100_000))
        self.checkpoint()
        before = harness.read_bytes(self.server.output)
        self.fill_the_world(self.login("Wizard"))
        self.checkpoint(succeeded="0")
        self.assertEqual(harness.read_bytes(self.server.output), before)
        self.assertEqual(self.temporary_files(), [], "the failed attempt removes its file")
        resource.prlimit(self.server.pid, resource.RLIMIT_FSIZE, (INFINITY, INFINITY))
        self.checkpoint()
        self.assertGreater(len(harness.read_bytes(self.server.output)), 163840)
        self.assertCleanExit()

    def test_a_full_disk_at_shutdown_keeps_the_old_file(self):
        self.server.kill()
        self.server.start(preexec_fn=limited_file_size(100_000))
        self.checkpoint()
        before = harness.read_bytes(self.server.output)
        self.fill_the_world(self.login("Wizard"))
        self.server.signal(signal.SIGTERM)
        self.server.expect_log("Trying to dump database")
        self.server.expect_log("Waiting 60 seconds and retrying dump ...")
        self.assertEqual(harness.read_bytes(self.server.output), before)
        self.assertEqual(self.temporary_files(), [])
        # The retry comes a minute later, longer than a test may take.
        self.server.kill()


if __name__ == "__main__":
    harness.main()
