"""Sessions with the probe world: logging in and out with the listener's hooks in their order
and messages, and commands through the parser, the intrinsic commands and the error hook."""

import harness


class Sessions(harness.ServerTest):

    def test_login_hooks_and_messages(self):
        first = self.login("Wizard")
        self.server.expect_log("CONNECTED: Wizard (#1) on ")
        second = self.client()
        second.expect("PROBE-WORLD")
        second.command("connect Wizard", "*** Redirecting old connection to this port ***")
        first.expect("*** Redirecting connection to new port ***")
        first.expect_closed()
        self.server.expect_log("REDIRECTED: Wizard (#1), was ")

        created = self.client()
        created.expect("PROBE-WORLD")
        created.command("create Newbie", "*** Created ***")
        self.server.expect_log("CREATED: Newbie (#7) on ")
        created.close()
        self.server.expect_log("CLIENT DISCONNECTED: Newbie (#7) on ")

        refused = self.client()
        refused.expect("PROBE-WORLD")
        refused.command("connect Nobody", "PROBE-WORLD")
        second.command("; 1", "=> 1")  # every hook so far has run
        self.assertEqual(self.server.hooks(), [
            ("server_started", "{}"),
            ("user_connected", "{#1}"),
            ("user_reconnected", "{#1}"),
            ("user_created", "{#7}"),
            ("user_client_disconnected", "{#7}"),
        ])
        self.assertCleanExit()
        self.assertIn("SHUTDOWN: shutdown signal received", self.server.log())

    def test_shutdown_tells_every_connection(self):
        player = self.login("Tester")
        waiting = self.client()
        waiting.expect("PROBE-WORLD")
        self.assertCleanExit()
        for c in (player, waiting):
            c.expect("*** Shutting down: shutdown signal received ***")
            c.expect_closed()

    def test_commands_through_the_parser(self):
        c = self.login("Tester")
        cases = [
            ("probe", '{"probe", "", {}, "", #-1, "", "", #-1}'),
            ("probe red ball in box", '{"probe", "red ball in box", {"red", "ball", "in", "box"}, "red ball", #4, "in", "box", #6}'),
            ("probe ball on top of me", '{"probe", "ball on top of me", {"ball", "on", "top", "of", "me"}, "ball", #4, "on top of", "me", #3}'),
            ("probe the thing with here", '{"probe", "the thing with here", {"the", "thing", "with", "here"}, "the thing", #-3, "with", "here", #2}'),
            ('probe "red ball" at #6', '{"probe", "\\"red ball\\" at #6", {"red ball", "at", "#6"}, "red ball", #4, "at", "#6", #6}'),
            ("probe b", '{"probe", "b", {"b"}, "b", #-2, "", "", #-1}'),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                self.assertEqual(c.command(line, "PROBE "), "PROBE " + expected)
        c.command("dance", "I couldn't understand that.")
        c.command("; 6 * 7", "=> 42")
        c.command("; x = 2; return x + 1;", "=> 3")

    def test_intrinsic_commands_frame_the_output(self):
        c = self.login("Tester")
        c.send("PREFIX [begin]")
        c.send("SUFFIX [end]")
        c.send("probe")
        self.assertEqual(c.expect("[end]")[-3:], ["[begin]", 'PROBE {"probe", "", {}, "", #-1, "", "", #-1}', "[end]"])

    def test_an_uncaught_error_reaches_the_hook_and_the_player(self):
        c = self.login("Tester")
        c.send("; 1 / 0")
        c.expect("Division by zero")
        self.server.expect_log('> HOOK handle_uncaught_error {E_DIV, "Division by zero"')
        c.command("; 2", "=> 2")  # the connection goes on


if __name__ == "__main__":
    harness.main()
