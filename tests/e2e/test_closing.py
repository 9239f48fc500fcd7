"""A connection closed in the last pass of the main loop before a shutdown: the server still
ends cleanly, with nothing of the connection left unreleased."""

import unittest

import harness


class ClosingBeforeShutdown(harness.ServerTest):

    # The closed connection's task queue is released only by a later pass, which never comes:
    # the sanitizer build reports it as leaked and aborts at exit.
    @unittest.expectedFailure
    def test_a_boot_just_before_shutdown(self):
        self.login("Tester")
        wizard = self.login("Wizard")
        wizard.send("; boot_player(#3); shutdown();")
        self.assertEqual(self.server.wait_exit(), 0, self.server.sanitizer_reports())


if __name__ == "__main__":
    harness.main()
