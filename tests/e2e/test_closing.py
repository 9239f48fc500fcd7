"""A connection closed in the last pass of the main loop before a shutdown: the server still
ends cleanly, with nothing of the connection left unreleased."""

import harness


class ClosingBeforeShutdown(harness.ServerTest):

    # The closed connection's task queue would be released by a later pass, which never comes:
    # shutdown releases it (the sanitizer build reports anything left and aborts at exit).
    def test_a_boot_just_before_shutdown(self):
        self.login("Tester")
        wizard = self.login("Wizard")
        wizard.send("; boot_player(#3); shutdown();")
        self.assertEqual(self.server.wait_exit(), 0, self.server.sanitizer_reports())


if __name__ == "__main__":
    harness.main()
