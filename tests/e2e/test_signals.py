"""Signals and panics: SIGINT while a task runs lets it finish and then shuts down with a final
dump; panic() writes a panic file that loads."""

import os
import signal

import harness


class Signals(harness.ServerTest):

    def test_sigint_while_a_task_runs(self):
        c = self.login("Tester")
        c.send("busy")
        self.server.expect_log("> BUSY start")
        self.server.signal(signal.SIGINT)
        self.server.expect_log("> BUSY done")
        self.server.expect_log("SHUTDOWN: shutdown signal received")
        c.expect("busy done")
        c.expect("*** Shutting down: shutdown signal received ***")
        self.assertEqual(self.server.wait_exit(), 0, self.server.tail())
        self.assertEqual(self.server.sanitizer_reports(), "")
        # The final dump holds what the task did.
        self.server.start(self.server.output)
        self.login("Tester").command("; #0.busy_done", "=> 1")

    def test_sigusr1_reopens_the_log(self):
        moved = self.server.log_path + ".old"
        os.rename(self.server.log_path, moved)
        self.server.signal(signal.SIGUSR1)
        harness.wait_until(lambda: os.path.exists(self.server.log_path), "a new log file", context=self.server.tail)
        self.server.cursor = 0
        self.server.expect_log("LOGFILE: Reopening due to remote request signal.")
        self.assertIn("LOGFILE: Closing due to remote request signal.", harness.read_text(moved))
        self.assertCleanExit()

    def test_panic_writes_a_panic_file_that_loads(self):
        c = self.login("Wizard")
        c.command('; add_property(#0, "marker", "before the panic", {#1, "r"})', "=> 0")
        known = c.command("; `function_info(\"panic\") ! ANY'", "=> ")
        if "E_INVARG" in known:
            self.skipTest("there is no panic() yet")
        c.send('; panic("a test asked for it")')
        self.server.expect_log("PANIC: a test asked for it")
        self.server.wait_exit()
        panic_file = self.server.output + ".PANIC"
        self.assertTrue(os.path.exists(panic_file), self.server.tail())
        self.server.start(panic_file)
        self.login("Wizard").command("; #0.marker", '=> "before the panic"')
        self.assertCleanExit()


if __name__ == "__main__":
    harness.main()
