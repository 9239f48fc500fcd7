"""A checkpoint while a task waits for a child process: whichever of the checkpoint child and
the exec child ends first, each is reported to its own consumer once, the task gets the
program's result, and the checkpoint file loads with the waiting task interrupted. A child
holds none of the server's sockets either."""

import os
import re
import shutil
import signal

import harness

RESULT = '> EXEC RESULT {7, "woke~0A", ""}'


def exec_task(*command):
    """A probe command that forks a task running the program and logging what it got."""
    literal = "{" + ", ".join('"%s"' % word for word in command) + "}"
    return ('; fork (0) try r = exec(%s); except e (ANY) r = e[1]; endtry '
            'server_log("EXEC RESULT " + toliteral(r)); endfork' % literal)


def process_state(pid):
    """The state letter of /proc/<pid>/stat (T stopped, Z ended), or None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rpartition(")")[2].split()[0]
    except FileNotFoundError:
        return None


class ExecDuringCheckpoint(harness.ServerTest):

    def setUp(self):
        super().setUp()
        shutil.copytree(os.path.join(harness.FIXTURES, "executables"), os.path.join(self.server.dir, "executables"))
        self.wizard = self.login("Wizard")

    def start_exec(self, *command):
        """Starts the program in a task; returns the child's process id once it runs."""
        self.wizard.command(exec_task(*command), "=> 0")
        return int(self.server.expect_log(re.compile(r"EXEC: executables/sleeper \((\d+)\)")).group(1))

    def hook_calls(self, verb):
        return [args for name, args in self.server.hooks() if name == verb]

    def assertOneCheckpointReported(self):
        self.wizard.command("; 1", "=> 1")  # a few passes of the main loop after the report
        self.assertEqual(self.hook_calls("checkpoint_started"), ["{}"])
        self.assertEqual(self.hook_calls("checkpoint_finished"), ["{1}"])

    def assertCheckpointLoadsWithTheTaskInterrupted(self, checkpoint):
        self.assertRegex(harness.read_text(checkpoint), r"\n1 interrupted tasks\n\d+ executables/sleeper\n")
        self.assertCleanExit()
        self.server.start(checkpoint)
        self.server.expect_log("> EXEC RESULT E_INTRPT")
        self.assertCleanExit()

    def keep_checkpoint(self):
        kept = os.path.join(self.server.dir, "checkpoint.db")
        shutil.copyfile(self.server.output, kept)
        return kept

    def test_the_checkpoint_ends_while_the_child_runs(self):
        self.start_exec("sleeper")  # sleeps a second
        self.wizard.command("; dump_database()", "=> 0")
        self.server.expect_log("> HOOK checkpoint_finished {1}")
        checkpoint = self.keep_checkpoint()
        self.server.expect_log(RESULT)
        self.assertOneCheckpointReported()
        self.assertCheckpointLoadsWithTheTaskInterrupted(checkpoint)

    def start_both_children(self):
        """A task's child waiting for the file go, and a checkpoint child stopped while it
        writes; returns their process ids."""
        # Two million numbers to write keep the checkpoint child busy long enough to stop it.
        self.wizard.command("; l = {1}; for i in [1..21] l = {@l, @l}; endfor; #0.busy_done = l; return length(l);", "=> 2097152")
        sleeper = self.start_exec("sleeper", "go")
        self.wizard.command("; dump_database()", "=> 0")
        checkpointer = harness.wait_until(lambda: [p for p in self.server.children() if p != sleeper],
                                          "the checkpoint child", context=self.server.tail)[0]
        os.kill(checkpointer, signal.SIGSTOP)
        self.addCleanup(lambda: process_state(checkpointer) and os.kill(checkpointer, signal.SIGCONT))
        harness.wait_until(lambda: process_state(checkpointer) in ("T", "Z", None), "the checkpoint child to stop")
        self.assertEqual(process_state(checkpointer), "T", "the checkpoint ended before it could be stopped")
        return sleeper, checkpointer

    def wake_the_sleeper(self):
        open(os.path.join(self.server.dir, "go"), "w").close()

    def test_the_child_exits_while_the_checkpoint_runs(self):
        sleeper, checkpointer = self.start_both_children()
        self.wake_the_sleeper()
        self.server.expect_log(RESULT)
        self.assertEqual(self.hook_calls("checkpoint_finished"), [])
        os.kill(checkpointer, signal.SIGCONT)
        self.server.expect_log("> HOOK checkpoint_finished {1}")
        self.assertOneCheckpointReported()
        self.assertCheckpointLoadsWithTheTaskInterrupted(self.keep_checkpoint())

    def test_both_children_end_before_the_server_sees_either(self):
        # The server stands still while both end, so that one SIGCHLD finds the two of them.
        sleeper, checkpointer = self.start_both_children()
        self.server.signal(signal.SIGSTOP)
        self.addCleanup(lambda: self.server.process.poll() is None and self.server.signal(signal.SIGCONT))
        self.wake_the_sleeper()
        os.kill(checkpointer, signal.SIGCONT)
        harness.wait_until(lambda: process_state(sleeper) == process_state(checkpointer) == "Z", "both children to end")
        self.server.signal(signal.SIGCONT)
        self.server.expect_log("> HOOK checkpoint_finished {1}")
        self.server.cursor = 0
        self.server.expect_log(RESULT)
        self.assertOneCheckpointReported()
        self.assertCheckpointLoadsWithTheTaskInterrupted(self.keep_checkpoint())

    def test_a_connection_closed_meanwhile_closes_for_its_client(self):
        # The child must not hold the server's sockets: the client sees the end at once.
        tester = self.login("Tester")
        self.start_exec("sleeper", "go")
        self.wizard.command("; boot_player(#3)", "=> 0")
        tester.expect_closed(timeout=3)
        self.wake_the_sleeper()
        self.server.expect_log(RESULT)
        self.assertCleanExit()


if __name__ == "__main__":
    harness.main()
