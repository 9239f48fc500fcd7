"""Writes the bench world for bench/load_client: a wizard #1, PLAYERS players (#2 upward) that
log in with "connect <number>", a do_command that only echoes the line back, name lookups
off, and optionally FILLER_MB megabytes of distinct strings on filler objects, to measure a
checkpoint's pause against the size of the world.

    python3 bench/load_client_world.py OUTPUT PLAYERS [FILLER_MB]
"""

import sys

THIS_NONE_THIS = 13 + 2 * 16 + 2 * 64
STRING_BYTES = 4000  # per filler property

VERBS = [
    ("do_login_command", 'return (length(args) == 2 && args[1] == "connect") ? toobj(args[2]) | 0;'),
    ("do_command", "notify(player, argstr);\nreturn 1;"),
]


def write_world(out, players, filler_mb):
    first_player = 2
    options = first_player + players
    first_filler = options + 1
    fillers = filler_mb * 1_000_000 // STRING_BYTES
    count = first_filler + fillers
    w = out.write
    w("** Ostrevan Database, Format Version 17 **\n")
    w("%d\n" % (players + 1))
    w("".join("%d\n" % n for n in [1, *range(first_player, options)]))
    w("0 values pending finalization\n0 clocks\n0 queued tasks\n0 suspended tasks\n"
      "0 interrupted tasks\n0 active connections with listeners\n%d\n" % count)

    def record(n, name, flags, verbs=(), props=()):
        w("#%d\n%s\n%d\n1\n1\n-1\n10\n0\n4\n0\n1\n-1\n4\n0\n" % (n, name, flags))
        w("%d\n" % len(verbs))
        for names, _ in verbs:
            w("%s\n1\n%d\n-1\n" % (names, THIS_NONE_THIS))
        w("%d\n" % len(props))
        w("".join(name + "\n" for name, _ in props))
        w("%d\n" % len(props))
        w("".join("%s\n1\n1\n" % value for _, value in props))

    # The verbs' owner, the wizard #1, may notify any player.
    record(0, "System Object", 16, VERBS, [("server_options", "1\n%d" % options)])
    record(1, "Wizard", 7)
    for n in range(first_player, options):
        record(n, "player%d" % n, 1)
    record(options, "Server Options", 0, (), [("no_name_lookup", "0\n1")])
    pad = "x" * (STRING_BYTES - 11)
    for n in range(first_filler, count):
        record(n, "filler", 0, (), [("text", "2\n%010d %s" % (n, pad))])
    w("0\n%d\n" % len(VERBS))
    for i, (_, code) in enumerate(VERBS):
        w("#0:%d\n%s\n.\n" % (i, code))


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    with open(sys.argv[1], "w") as out:
        write_world(out, int(sys.argv[2]), int(sys.argv[3]) if len(sys.argv) == 4 else 0)


if __name__ == "__main__":
    main()
