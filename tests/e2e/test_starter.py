"""The starter world as scripts/run starts it: the first start sets the wizard's password from
the setting or a generated one shown once, only its hash reaches the log or the world file,
the wizard logs in with it and runs Vesk, and later starts go on from the world file."""

import os
import re
import shutil
import signal
import subprocess
import tempfile

import harness

RUN = os.path.join(harness.TOP, "scripts", "run")


class Starter(harness.ServerTest):
    fixture = None
    start_server = False

    def setUp(self):
        super().setUp()
        self.world_dir = tempfile.mkdtemp(prefix="vantorel-world-")
        self.addCleanup(shutil.rmtree, self.world_dir, True)

    def run_script(self, password=None):
        """Starts scripts/run on the test's world directory; its log goes to a file."""
        server = self.server
        server.runs += 1
        server.port = harness.free_port()
        server.log_path = os.path.join(server.dir, "run-%d.log" % server.runs)
        server.cursor = 0
        env = dict(os.environ, VANTOREL_SERVER=harness.BINARY, VANTOREL_WORLD_DIR=self.world_dir)
        env.pop("VANTOREL_WIZARD_PASSWORD", None)
        if password:
            env["VANTOREL_WIZARD_PASSWORD"] = password
        with open(server.log_path, "w") as log:
            server.process = subprocess.Popen([RUN, str(server.port)], env=env, stdin=subprocess.DEVNULL,
                                              stdout=log, stderr=log)
        server.expect_log(harness.LISTENING)
        return server

    def log_in(self, password):
        c = self.client()
        c.expect("To log in, type: connect <name> <password>")
        c.command("connect Wizard " + password, "*** Connected ***")
        c.expect("Hello, Wizard. You are in The First Room.")
        return c

    def test_a_generated_password(self):
        server = self.run_script()
        password = re.search(r"the password of Wizard is (\S+) \(shown this once\)", server.log()).group(1)
        c = self.log_in(password)
        c.command("; 6 * 7", "=> 42")
        self.assertCleanExit()
        world = harness.read_text(os.path.join(self.world_dir, "world.db"))
        self.assertIn("$argon2id$", world)
        self.assertNotIn(password, world)

        server = self.run_script()
        self.assertNotIn("password", server.log())
        self.log_in(password).command("; #1.name", '=> "Wizard"')
        self.assertCleanExit()

    def test_the_password_setting_and_the_wizard_command(self):
        password = "s3cret-for-the-test"
        server = self.run_script(password)
        wrong = self.client()
        wrong.expect("connect <name> <password>")
        wrong.command("connect Wizard not-it", "That name and password do not match.")
        c = self.log_in(password)
        c.command('; #2.name = "The Hall"', '=> "The Hall"')
        c.command("; x = 2; return x * 21;", "=> 42")
        c.send("; 1 / 0")
        c.expect("Division by zero")
        server.expect_log(re.compile(r"> .*Division by zero"))  # the error hook copies the traceback
        c.command("look", "I couldn't understand that.")
        server.signal(signal.SIGUSR2)
        server.expect_log("CHECKPOINTING on ")
        self.assertCleanExit()
        self.assertNotIn(password, server.log())
        self.assertNotIn(password, harness.read_text(os.path.join(self.world_dir, "world.db")))


if __name__ == "__main__":
    harness.main()
