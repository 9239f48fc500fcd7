#!/usr/bin/env python3
"""Runs each benchmark case beside its Lua 5.4 and CPython twins in one run and prints the
ratios, with T(2N)/T(N) for ours. A case names a Google Benchmark of ours (run with
--benchmark_filter on its N and 2N arguments) and the twin programs, which take N as their
argument and print the seconds of their timed part, after their result when they have one.
REPEATS rounds, each running every program once (see measure). A benchmark of ours that
reports the counter "result" has its result printed beside the twins' and checked equal to
theirs."""
import json
import os
import statistics
import subprocess
import sys

REPEATS = 5
HERE = os.path.dirname(os.path.abspath(__file__))

# id, benchmark binary, benchmark name (N is appended as "/N"), twin stem in twins/, N.
# A twin stem of None means the anchor runs inside our own benchmark binary instead.
CASES = [
    ("list append", "collections_bench", "BM_ListAppend", "list_append", 100000),
    ("map insert", "collections_bench", "BM_MapInsert", "map_insert", 100000),
    ("list delete last", "list_edit_bench", "BM_ListDeleteLast", "list_delete_last", 40000),
    ("list delete last: vector", "list_edit_bench", "BM_VectorEraseLast", None, 40000),
    ("list delete first", "list_edit_bench", "BM_ListDeleteFirst", "list_delete_first", 20000),
    ("list delete first: vector", "list_edit_bench", "BM_VectorEraseFirst", None, 20000),
    ("list insert front", "list_edit_bench", "BM_ListInsertFront", "list_insert_front", 20000),
    ("list insert front: vector", "list_edit_bench", "BM_VectorInsertFront", None, 20000),
    ("map insert: std::map", "map_bench", "BM_StdMapInsert", None, 100000),
    ("map replace", "map_bench", "BM_MapReplace", "map_replace", 100000),
    ("map replace: std::map", "map_bench", "BM_StdMapAssign", None, 100000),
    ("sort ints", "sort_bench", "BM_SortInts", "sort_ints", 1000000),
    ("sort ints: stable_sort", "sort_bench", "BM_StdStableSortIntValues", None, 1000000),
    ("sort ints: stable_sort i64", "sort_bench", "BM_StdStableSortInt64", None, 1000000),
    ("sort strings", "sort_bench", "BM_SortStrings", "sort_strings", 1000000),
    ("sort strings: stable_sort", "sort_bench", "BM_StdStableSortStrings", None, 1000000),
    ("float literals", "float_print_bench", "BM_FloatLiterals", "float_literals", 100000),
    ("float literals: snprintf", "float_print_bench", "BM_SnprintfFloats", None, 100000),
    ("compile 1,000 lines", "compile_bench", "BM_Compile", "compile", 1000),
    ("compile 10,000 lines", "compile_bench", "BM_Compile", "compile", 10000),
    ("compile 100,000 lines", "compile_bench", "BM_Compile", "compile", 100000),
    ("find_line_number x16", "compile_bench", "BM_FindLineNumber", None, 50000),
    ("first find_line_number", "compile_bench", "BM_FirstLineLookup", None, 50000),
    ("p1 range loop", "interpreter_bench", "BM_P1", "p1", 10000000),
    ("p2 while loop", "interpreter_bench", "BM_P2", "p2", 10000000),
    ("p3a string from parts", "interpreter_bench", "BM_P3a", "p3a", 1000000),
    ("p3b string by adding", "interpreter_bench", "BM_P3b", "p3b", 100000),
    ("p4 list build and store", "interpreter_bench", "BM_P4", "p4", 1000000),
    ("p5 verb calls: 11 fib(25)", "interpreter_bench", "BM_P5", "p5", 11),
    ("p6 word counts in a map", "interpreter_bench", "BM_P6", "p6", 1000000),
    ("match .*x", "pattern_bench", "BM_MatchDotStarX", "match_dotstar_x", 10000),
    ("match .*x: pcre", "pattern_bench", "BM_PcreDotStarX", None, 10000),
    ("rmatch .*x", "pattern_bench", "BM_RmatchDotStarX", None, 10000),
    ("match e.*x", "pattern_bench", "BM_MatchLetterDotStarX", None, 10000),
    ("match e.*x: pcre", "pattern_bench", "BM_PcreLetterDotStarX", None, 10000),
    ("match .*x found", "pattern_bench", "BM_MatchDotStarXFound", None, 10000),
    ("match .*x found: pcre", "pattern_bench", "BM_PcreDotStarXFound", None, 10000),
    ("index", "search_bench", "BM_Index", "index", 1 << 20),
    ("index: std::string::find", "search_bench", "BM_StdFind", None, 1 << 20),
    ("index: memmem", "search_bench", "BM_Memmem", None, 1 << 20),
    ("index nocase", "search_bench", "BM_IndexNoCase", "index_nocase", 1 << 20),
    ("index nocase: strcasestr", "search_bench", "BM_StrcasestrNoCase", None, 1 << 20),
    ("rindex", "search_bench", "BM_Rindex", "rindex", 1 << 20),
    ("rindex nocase", "search_bench", "BM_RindexNoCase", None, 1 << 20),
    ("rindex: std::string::rfind", "search_bench", "BM_StdRfind", None, 1 << 20),
    ("index worst", "search_bench", "BM_IndexWorstCase", None, 1 << 20),
    ("index worst: string::find", "search_bench", "BM_StdFindWorstCase", None, 1 << 20),
    ("index worst: memmem", "search_bench", "BM_MemmemWorstCase", None, 1 << 20),
    ("strsub", "search_bench", "BM_Strsub", "strsub", 1 << 20),
    ("strsub nocase", "search_bench", "BM_StrsubNoCase", None, 1 << 20),
    ("strsub: std::string::find", "search_bench", "BM_StdFindReplace", None, 1 << 20),
]


def ours(build, binary, name, n):
    """One run of ours at N and at 2N, one after the other in one process: the seconds of each
    (the mean over the run's iterations) and the result counter at N."""
    out = subprocess.run(
        [os.path.join(build, binary), f"--benchmark_filter=^{name}/({n}|{2 * n})$",
         "--benchmark_format=json"],
        check=True, capture_output=True, text=True).stdout
    runs = {}
    for b in json.loads(out)["benchmarks"]:
        scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
        result = f"{b['result']:.0f}" if "result" in b else None
        runs[b["run_name"]] = (b["real_time"] * scale, result)
    (t1, result), (t2, _) = runs[f"{name}/{n}"], runs[f"{name}/{2 * n}"]
    return t1, t2, result


def twin(command, n):
    """One run of a twin: its seconds and its result."""
    out = subprocess.run(command + [str(n)], check=True, capture_output=True, text=True)
    words = out.stdout.split()
    return float(words[-1]), " ".join(words[:-1])


def measure(build, binary, name, stem, n):
    """Ours and the twins over REPEATS rounds, each round running ours and then each twin
    once. The machine is shared: measured apart (all of ours, then all of a twin; N and 2N in
    runs of their own) a change in its load showed as a ratio, or as growth, that was not
    there. Seconds are medians over the rounds; ratios, the medians of each round's own."""
    twins = [["lua5.4", os.path.join(HERE, "twins", stem + ".lua")],
             [sys.executable, os.path.join(HERE, "twins", stem + ".py")]] if stem else []
    rounds = [(ours(build, binary, name, n), [twin(command, n) for command in twins])
              for _ in range(REPEATS)]
    median = statistics.median
    figures = {"ours": median(r[0][0] for r in rounds),
               "growth": median(r[0][1] / r[0][0] for r in rounds),
               "result": rounds[0][0][2]}
    for i, twin_name in enumerate(["lua", "py"][:len(twins)]):
        figures[twin_name] = median(r[1][i][0] for r in rounds)
        figures["ours/" + twin_name] = median(r[0][0] / r[1][i][0] for r in rounds)
        figures[twin_name + " result"] = " ".join(sorted({r[1][i][1] for r in rounds})) or None
    return figures


def main():
    build = sys.argv[1]
    wanted = sys.argv[2:]
    print(f"{'case':<28}{'N':>9}{'ours s':>12}{'lua s':>12}{'py s':>12}"
          f"{'ours/lua':>10}{'ours/py':>10}{'T2N/TN':>9}")
    for case_id, binary, name, stem, n in CASES:
        if wanted and not any(w in case_id for w in wanted):
            continue
        f = measure(build, binary, name, stem, n)
        seconds = lambda k: f"{f[k]:12.3g}" if k in f else f"{'-':>12}"
        ratio = lambda k: f"{f[k]:10.2f}" if k in f else f"{'-':>10}"
        print(f"{case_id:<28}{n:>9}{seconds('ours')}{seconds('lua')}{seconds('py')}"
              f"{ratio('ours/lua')}{ratio('ours/py')}{f['growth']:9.2f}")
        result = f["result"]
        if result is not None:
            lua_result, py_result = f.get("lua result"), f.get("py result")
            same = result == lua_result == py_result
            print(f"{'':<4}results: ours {result}, lua {lua_result}, py {py_result}"
                  f"{'' if same else '  *** DIFFERENT ***'}")


if __name__ == "__main__":
    main()
