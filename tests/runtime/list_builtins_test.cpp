// The list, set and value built-ins, is_member() and the sort() and all_members() jobs,
// called through the registry so that their argument checks run too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "builtin_calls.h"
#include "interpreter/functions.h"
#include "runtime/list.h"
#include "runtime/log.h"
#include "runtime/storage.h"
#include "runtime/strnatcmp.h"
#include "runtime/utils.h"

namespace {

using namespace builtin_calls;

// The byte counts add up: a plain value takes 16, a string adds its characters and terminator (16
// + 3 + 1 = 20 for "abc"), and a list takes 32 plus its elements, so {1} is 48. The SizeLimit
// tests below do their sums with the same figures. equal() minds case at every depth, takes true
// for 1, but keeps 1 and 1.0 apart.
TEST_F(Builtins, LengthValueBytesEqual) {
    run_calls({
        {"length-str", R"(length("abc"))", "3"},
        {"length-empty-str", R"(length(""))", "0"},
        {"length-list", "length({1, {2, 3}})", "2"},
        {"length-map", R"(length(["a" -> 1, "b" -> 2]))", "2"},
        {"length-int", "length(5)", "raises E_TYPE"},
        {"length-float", "length(1.5)", "raises E_TYPE"},
        {"length-no-args", "length()", "raises E_ARGS"},
        {"bytes-float", "value_bytes(1.0)", "24"},
        {"bytes-str", R"(value_bytes("abc"))", "20"},
        {"bytes-int", "value_bytes(5)", "16"},
        {"bytes-list", "value_bytes({1})", "48"},
        {"bytes-map", R"(value_bytes(["a" -> 1]))", "90"},
        {"equal-case-matters", R"(equal("a", "A"))", "0"},
        {"equal-same", R"(equal("a", "a"))", "1"},
        {"equal-nested-case", R"(equal({"a"}, {"A"}))", "0"},
        {"equal-map-key-case", R"(equal(["a" -> 1], ["A" -> 1]))", "0"},
        {"equal-int-float", "equal(1, 1.0)", "0"},
        {"equal-bool-int", "equal(true, 1)", "1"},
        {"equal-three-args", "equal(1, 1, 1)", "raises E_ARGS"},
    });
}

// An argument that is neither list nor string answers E_INVARG here, while length(5) above answers
// E_TYPE. Code that catches one of these errors would miss the other, so the difference is pinned.
TEST_F(Builtins, Reverse) {
    run_calls({
        {"list", "reverse({1, 2, 3})", "{3, 2, 1}"},
        {"nested", R"(reverse({{1, 2}, "x"}))", R"({"x", {1, 2}})"},
        {"empty-list", "reverse({})", "{}"},
        {"string", R"(reverse("abc"))", R"("cba")"},
        {"one-char", R"(reverse("a"))", R"("a")"},
        {"empty-string", R"(reverse(""))", R"("")"},
        {"int", "reverse(5)", "raises E_INVARG"},
        {"map", R"(reverse(["a" -> 1]))", "raises E_INVARG"},
    });
}

// listappend puts the value after the index and listinsert before it, and both clamp an index
// outside the list to the nearer end; listdelete and listset raise E_RANGE instead. The huge
// indexes catch lost bits: 4294967297 cut to 32 bits is 1, which would insert at the front or
// delete a real element. The maximum catches an index + 1 that overflows.
TEST_F(Builtins, ListEditorPositions) {
    run_calls({
        {"append-end", "listappend({1, 2, 3}, 9)", "{1, 2, 3, 9}"},
        {"append-after-0", "listappend({1, 2, 3}, 9, 0)", "{9, 1, 2, 3}"},
        {"append-after-negative", "listappend({1, 2, 3}, 9, -5)", "{9, 1, 2, 3}"},
        {"append-after-2", "listappend({1, 2, 3}, 9, 2)", "{1, 2, 9, 3}"},
        {"append-after-last", "listappend({1, 2, 3}, 9, 3)", "{1, 2, 3, 9}"},
        {"append-after-99", "listappend({1, 2, 3}, 9, 99)", "{1, 2, 3, 9}"},
        {"append-after-max", "listappend({1, 2, 3}, 9, 9223372036854775807)", "{1, 2, 3, 9}"},
        {"append-after-min", "listappend({1, 2, 3}, 9, -9223372036854775808)", "{9, 1, 2, 3}"},
        {"append-after-2^32", "listappend({1, 2, 3}, 9, 4294967296)", "{1, 2, 3, 9}"},
        {"append-to-empty", "listappend({}, {})", "{{}}"},
        {"insert-front", "listinsert({1, 2, 3}, 9)", "{9, 1, 2, 3}"},
        {"insert-before-1", "listinsert({1, 2, 3}, 9, 1)", "{9, 1, 2, 3}"},
        {"insert-before-0", "listinsert({1, 2, 3}, 9, 0)", "{9, 1, 2, 3}"},
        {"insert-before-3", "listinsert({1, 2, 3}, 9, 3)", "{1, 2, 9, 3}"},
        {"insert-before-4", "listinsert({1, 2, 3}, 9, 4)", "{1, 2, 3, 9}"},
        {"insert-before-99", "listinsert({1, 2, 3}, 9, 99)", "{1, 2, 3, 9}"},
        {"insert-before-max", "listinsert({1, 2, 3}, 9, 9223372036854775807)", "{1, 2, 3, 9}"},
        {"insert-before-min", "listinsert({1, 2, 3}, 9, -9223372036854775808)", "{9, 1, 2, 3}"},
        {"insert-before-2^32+1", "listinsert({1, 2, 3}, 9, 4294967297)", "{1, 2, 3, 9}"},
        {"delete", "listdelete({1, 2, 3}, 2)", "{1, 3}"},
        {"delete-only", "listdelete({1}, 1)", "{}"},
        {"delete-0", "listdelete({1}, 0)", "raises E_RANGE"},
        {"delete-past-end", "listdelete({1}, 2)", "raises E_RANGE"},
        {"delete-negative", "listdelete({1}, -1)", "raises E_RANGE"},
        {"delete-2^32+1", "listdelete({1}, 4294967297)", "raises E_RANGE"},
        {"delete-from-empty", "listdelete({}, 1)", "raises E_RANGE"},
        {"set", "listset({1, 2, 3}, 9, 2)", "{1, 9, 3}"},
        {"set-last", "listset({1, 2, 3}, {9}, 3)", "{1, 2, {9}}"},
        {"set-2^32+1", "listset({1}, 2, 4294967297)", "raises E_RANGE"},
        {"set-0", "listset({1}, 2, 0)", "raises E_RANGE"},
        {"set-min", "listset({1}, 2, -9223372036854775808)", "raises E_RANGE"},
    });
}

// The type of an index is checked strictly: true is refused as a position even though equal(true,
// 1) holds. A wrong number of arguments gives E_ARGS, a wrong type E_TYPE.
TEST_F(Builtins, ListEditorArgumentChecks) {
    run_calls({
        {"append-not-a-list", "listappend(1, 2)", "raises E_TYPE"},
        {"append-index-float", "listappend({1}, 2, 1.0)", "raises E_TYPE"},
        {"append-index-bool", "listappend({1}, 2, true)", "raises E_TYPE"},
        {"append-one-arg", "listappend({1})", "raises E_ARGS"},
        {"insert-four-args", "listinsert({1}, 2, 1, 1)", "raises E_ARGS"},
        {"delete-index-str", R"(listdelete({1}, "1"))", "raises E_TYPE"},
        {"set-two-args", "listset({1}, 2)", "raises E_ARGS"},
        {"setadd-not-a-list", R"(setadd("a", "a"))", "raises E_TYPE"},
    });
}

// A match ignores case, also inside nested lists, and setadd keeps the element already there
// rather than the new spelling. setremove drops the first match and no more: removing "a" from
// {"A", "a"} takes the "A" and leaves {"a"}.
TEST_F(Builtins, SetsIgnoreCase) {
    run_calls({
        {"add-present-other-case", R"(setadd({"a"}, "A"))", R"({"a"})"},
        {"add-absent", "setadd({1, 2}, 3)", "{1, 2, 3}"},
        {"add-present", "setadd({1, 2}, 2)", "{1, 2}"},
        {"add-nested-case", R"(setadd({{"a"}}, {"A"}))", R"({{"a"}})"},
        {"add-float-is-not-int", "setadd({1}, 1.0)", "{1, 1.0}"},
        {"add-true-is-1", "setadd({1}, true)", "{1}"},
        {"add-to-empty", "setadd({}, 5)", "{5}"},
        {"remove-first-match", R"(setremove({"A", "a"}, "a"))", R"({"a"})"},
        {"remove-first-of-two", "setremove({1, 2, 1}, 1)", "{2, 1}"},
        {"remove-absent", "setremove({1, 2, 3}, 4)", "{1, 2, 3}"},
        {"remove-only", "setremove({1}, 1)", "{}"},
        {"remove-from-empty", "setremove({}, 1)", "{}"},
    });
}

// The answer is a position counted from 1, with 0 for absent. A map is searched by its values in
// key order, not in the order written: c, a, b with 3, 1, 3 is walked as 1, 3, 3, so 3 is found at
// 2. all_members has no case flag in these calls and ignores case, the reverse of the default of
// is_member.
TEST_F(Builtins, IsMemberCaseMattersByDefault) {
    run_calls({
        {"case-matters", R"(is_member("A", {"a"}))", "0"},
        {"case-ignored", R"(is_member("A", {"a"}, 0))", "1"},
        {"case-matters-explicit", R"(is_member("a", {"A", "a"}, 1))", "2"},
        {"first-of-several", "is_member(2, {1, 2, 2})", "2"},
        {"nested", "is_member({1}, {{1}, 2})", "1"},
        {"nested-case", R"(is_member({"A"}, {{"a"}}))", "0"},
        {"bool-is-int", "is_member(true, {0, 1})", "2"},
        {"absent", "is_member(3, {1, 2})", "0"},
        {"empty", "is_member(1, {})", "0"},
        {"map-values-in-key-order", R"(is_member(3, ["c" -> 3, "a" -> 1, "b" -> 3]))", "2"},
        {"map-keys-not-searched", R"(is_member("x", ["x" -> 1]))", "0"},
        {"map-case-matters", R"(is_member("A", ["k" -> "a"]))", "0"},
        {"map-case-ignored", R"(is_member("A", ["k" -> "a"], 0))", "1"},
        {"int-collection", "is_member(1, 5)", "raises E_INVARG"},
        {"string-collection", R"(is_member("a", "abc"))", "raises E_INVARG"},
        {"case-flag-not-int", R"(is_member("a", {"a"}, "x"))", "raises E_TYPE"},
        {"one-arg", "is_member(1)", "raises E_ARGS"},
        {"all-case-ignored", R"(all_members("A", {"a", 1, "A"}))", "{1, 3}"},
        {"all-none", "all_members(5, {1, 2})", "{}"},
        {"all-of-empty", "all_members(5, {})", "{}"},
        {"all-bool-and-int", "all_members(1, {true, 1, 1.0})", "{1, 2}"},
        {"all-nested-case", R"(all_members({"a"}, {{"A"}, "a", {"a"}}))", "{1, 3}"},
        {"all-not-a-list", R"(all_members("a", "abc"))", "raises E_TYPE"},
    });
}

// When several things are wrong, the first one met decides the error, so the order of the checks
// is part of the behaviour. slice({5}, 0) gives E_RANGE because the index fails before the 5 is
// looked at, and slice({{1}, 5}, 2) gives E_RANGE because {1} is too short before the 5 is
// reached.
TEST_F(Builtins, Slice) {
    run_calls({
        {"lists-at-int", "slice({{1, 2}, {3, 4}}, 2)", "{2, 4}"},
        {"default-index-1", "slice({{1, 2}, {3, 4}})", "{1, 3}"},
        {"strings-at-list", R"(slice({"ab", "cd"}, {2, 1}))", R"({{"b", "a"}, {"d", "c"}})"},
        {"strings-at-int", R"(slice({"ab", "cd"}, 2))", R"({"b", "d"})"},
        {"mixed-at-list", R"(slice({"abc", {1, 2, 3}}, {3, 1}))", R"({{"c", "a"}, {3, 1}})"},
        {"maps-key-case-ignored", R"(slice({["a" -> 1], ["b" -> 2]}, "A"))", "{1}"},
        {"maps-with-default", R"(slice({["a" -> 1], ["b" -> 2]}, "A", 0))", "{1, 0}"},
        {"map-value-list", R"(slice({["a" -> {1}]}, "a"))", "{{1}}"},
        {"empty", "slice({})", "{}"},
        {"empty-bad-index-still-checked", "slice({}, 0)", "raises E_RANGE"},
        // the index first, in order: its type, then its value
        {"index-float", "slice({{1}}, 1.5)", "raises E_INVARG"},
        {"index-map", R"(slice({{1}}, ["a" -> 1]))", "raises E_INVARG"},
        {"index-0", "slice({{1}}, 0)", "raises E_RANGE"},
        {"index-negative", "slice({{1}}, -1)", "raises E_RANGE"},
        {"index-empty-list", "slice({{1}}, {})", "raises E_RANGE"},
        {"index-list-non-int", R"(slice({{1}}, {1, "x"}))", "raises E_INVARG"},
        {"index-list-0-before-non-int", R"(slice({{1}}, {0, "x"}))", "raises E_RANGE"},
        {"index-list-non-int-before-0", R"(slice({{1}}, {"x", 0}))", "raises E_INVARG"},
        {"index-before-elements", "slice({5}, 0)", "raises E_RANGE"},
        // then the elements, in order
        {"element-int", "slice({5}, 1)", "raises E_INVARG"},
        {"element-int-before-range", "slice({5, {1}}, 2)", "raises E_INVARG"},
        {"range-before-element-int", "slice({{1}, 5}, 2)", "raises E_RANGE"},
        {"past-end", "slice({{1}}, 2)", "raises E_RANGE"},
        {"past-end-in-list-index", "slice({{1, 2}}, {2, 3})", "raises E_RANGE"},
        {"string-past-end", R"(slice({"ab"}, 3))", "raises E_RANGE"},
        {"list-with-key", R"(slice({{1, 2}}, "a"))", "raises E_INVARG"},
        {"string-with-key", R"(slice({["a" -> 1], "ab"}, "a"))", "raises E_INVARG"},
        {"map-with-int", R"(slice({["a" -> 1]}, 1))", "raises E_INVARG"},
        {"map-with-list", R"(slice({["a" -> 1]}, {1}))", "raises E_INVARG"},
        {"not-a-list", "slice(5)", "raises E_TYPE"},
        {"four-args", "slice({}, 1, 2, 3)", "raises E_ARGS"},
    });
}

// A failing sort is the job's result, a value: background jobs never raise.
TEST_F(Builtins, Sort) {
    // answer() writes "raises" in front of a raised error, so a bare E_TYPE below is a returned
    // value, while "raises E_TYPE" comes from the argument checks. An empty key list means sorting
    // by the elements themselves. Reversing turns the finished order round, ties included: a, A,
    // b, B becomes B, b, A, a.
    run_calls({
        {"ints", "sort({3, 1, 2})", "{1, 2, 3}"},
        {"ints-full-width",
         "sort({9223372036854775807, -9223372036854775808, 0, 4294967296, -1})",
         "{-9223372036854775808, -1, 0, 4294967296, 9223372036854775807}"},
        {"objects", "sort({#3, #-1, #2})", "{#-1, #2, #3}"},
        {"errors", "sort({E_RANGE, E_TYPE, E_NONE})", "{E_NONE, E_TYPE, E_RANGE}"},
        {"floats", "sort({2.5, -1.0, 10.0})", "{-1.0, 2.5, 10.0}"},
        {"strings-case-ignored", R"(sort({"b", "A", "c"}))", R"({"A", "b", "c"})"},
        {"strings-not-natural", R"(sort({"a10", "a2"}))", R"({"a10", "a2"})"},
        {"natural", R"(sort({"a10", "a2"}, {}, 1))", R"({"a2", "a10"})"},
        {"natural-zeros-and-space", R"(sort({"x1", "a 2", "x01", "a1"}, {}, 1))",
         R"({"a1", "a 2", "x01", "x1"})"},
        {"natural-case-ignored", R"(sort({"B2", "b10", "a"}, {}, 1))", R"({"a", "B2", "b10"})"},
        {"reverse", "sort({1, 2, 3}, {}, 0, 1)", "{3, 2, 1}"},
        {"keys", R"(sort({"x", "y"}, {2, 1}))", R"({"y", "x"})"},
        {"keys-move-any-elements", R"(sort({{2}, ["a" -> 1], "s"}, {"b", "c", "a"}))",
         R"({"s", {2}, ["a" -> 1]})"},
        {"keys-natural-reverse", R"(sort({"a", "b", "c"}, {"x10", "x9", "x100"}, 1, 1))",
         R"({"c", "a", "b"})"},
        {"equal-keys-keep-order", R"(sort({"b", "a", "B", "A"}))", R"({"a", "A", "b", "B"})"},
        {"equal-keys-reversed", R"(sort({"b", "a", "B", "A"}, {}, 0, 1))",
         R"({"B", "b", "A", "a"})"},
        {"empty", "sort({})", "{}"},
        {"empty-with-empty-keys", "sort({}, {})", "{}"},
        {"one", R"(sort({"a"}))", R"({"a"})"},
        {"one-list", "sort({{1}})", "E_TYPE"},
        {"mixed-types", R"(sort({1, "a"}))", "E_TYPE"},
        {"int-and-float", "sort({1, 2.0})", "E_TYPE"},
        {"lists", "sort({{2}, {1}})", "E_TYPE"},
        {"maps", R"(sort({["a" -> 1]}))", "E_TYPE"},
        {"keys-of-lists", "sort({1, 2}, {{1}, {2}})", "E_TYPE"},
        {"keys-too-short", "sort({1, 2}, {1})", "E_INVARG"},
        {"keys-for-empty-list", "sort({}, {1})", "E_INVARG"},
        {"keys-length-before-types", R"(sort({1, 2}, {1, "a", 3}))", "E_INVARG"},
        {"not-a-list", "sort(5)", "raises E_TYPE"},
        {"keys-not-a-list", "sort({1}, 5)", "raises E_TYPE"},
        {"natural-not-int", R"(sort({1}, {}, "x"))", "raises E_TYPE"},
        {"five-args", "sort({1}, {}, 0, 0, 0)", "raises E_ARGS"},
    });
}

// Writes the log to a temporary file for the test's life and hands back what was written.
class log_capture {
  public:
    // The old log file is remembered before the temporary one is installed, so the destructor can
    // put it back.
    log_capture() : saved(get_log_file()), file(tmpfile()) { set_log_file(file); }
    ~log_capture() {
        // Restored before the close, so the logger is not left writing to a closed stream.
        set_log_file(saved);
        fclose(file);
    }
    std::string text() {
        // Buffered output has to reach the file before the position moves back to its start, or
        // the latest messages would be missed. Reading on to the end of the file is also what
        // allows the stream to be written again afterwards.
        fflush(file);
        rewind(file);
        std::string all;
        char buffer[256];
        while (size_t n = fread(buffer, 1, sizeof buffer, file)) all.append(buffer, n);
        return all;
    }

  private:
    FILE *saved;
    FILE *file;
};

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    // The search resumes one character after the last match, so overlapping matches count too:
    // "aa" occurs twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// Sorting four elements takes several comparisons, so a message for each comparison would make the
// count larger than 1. As all bools tie, a stable sort must give the list back in its input order.
TEST_F(Builtins, SortOfBoolsCountsThemEqualAndLogsOnce) {
    log_capture log;
    EXPECT_EQ(call("sort({true, false, true, false})"), "{true, false, true, false}");
    EXPECT_EQ(count_of(log.text(), "Unknown type in sort compare: 14"), 1u);
}

// The merge sort against the standard library's stable sort, on many random lists.
TEST_F(Builtins, SortAgreesWithAStableSort) {
    // A fixed seed makes this generator yield the same numbers on each run, so a failing round can
    // be reproduced from the round number in the message.
    std::mt19937 random(7);
    for (int round = 0; round < 200; round++) {
        size_t n = random() % 40;
        std::vector<Var> items;
        std::vector<std::pair<std::string, size_t>> expected;
        bool natural = round % 2;
        for (size_t i = 0; i < n; i++) {
            std::string text;
            // Strings of none to three characters from a set of five: short enough to repeat
            // often, with digits and blanks to exercise the natural order.
            for (size_t k = random() % 4; k > 0; k--) text += "aB1 9"[random() % 5];
            items.push_back(str_dup_var(text.c_str()));
            expected.push_back({text, i});
        }
        // The comparison looks at the text alone and not at the index, so equal strings are ties,
        // which stable_sort leaves in input order. Odd rounds use the natural order, even ones the
        // plain order without case.
        std::stable_sort(expected.begin(), expected.end(), [natural](auto &a, auto &b) {
            const char *x = a.first.c_str(), *y = b.first.c_str();
            return (natural ? strnatcmp(x, y) : ascii_strcasecmp(x, y)) < 0;
        });
        // The empty second list asks for a sort by the elements themselves. The call takes over
        // the argument list, which is why just the result is freed below.
        Var args = list_of_values({list_of_values(items), new_list(0), int_var(natural)});
        package p = call_bi_func(number_func_by_name("sort"), args, 1, 2, nullptr);
        ASSERT_EQ(p.kind, package::PACK_VALUE);
        Var sorted = p.u.ret;
        // Checked before the loop, which would otherwise read past the end of a result that is too
        // short.
        ASSERT_EQ(list_length(sorted), static_cast<Num>(n));
        for (size_t i = 0; i < n; i++)
            EXPECT_STREQ(sorted.v.list[i + 1].v.str, expected[i].first.c_str())
                << "round " << round << " position " << i + 1;
        free_var(sorted);
    }
}

// The order sort() gave when it sorted positions through compare() (strnatcmp for natural
// strings) with a bottom-up merge sort: the reference for its results, also where the
// comparison is no order at all (NaN).
std::vector<Num> positions_sorted_through_compare(Var values, bool natural) {
    // Bools all tie, as in sort() itself. Just the first operand's type is looked at, so the
    // caller must pass values of one type.
    auto cmp = [natural](Var a, Var b) {
        if (a.type == TYPE_BOOL) return 0;
        if (natural && a.type == TYPE_STR) return strnatcmp(a.v.str, b.v.str);
        return compare(a, b, 0);
    };
    size_t n = static_cast<size_t>(list_length(values));
    std::vector<Num> order(n), merged(n);
    // Positions start at 1 because list elements do, so an entry of order can index values.v.list
    // directly.
    for (size_t i = 0; i < n; i++) order[i] = static_cast<Num>(i + 1);
    // Each pass merges neighbouring sorted runs of width entries into runs twice as long; five
    // values take passes of width 1, 2 and 4. With no value or one value there is no pass, and the
    // order stands as it was filled.
    for (size_t width = 1; width < n; width *= 2) {
        for (size_t lo = 0; lo < n; lo += 2 * width) {
            // Both bounds are cut at n for the last, shorter pair. With n = 5, width = 2 and lo =
            // 4, mid and hi are both 5: the right run is empty and the left one is copied over as
            // it is.
            size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
            size_t i = lo, j = mid, k = lo;
            // The right entry goes first only when it is strictly less, so ties keep their input
            // order. Passing right before left to cmp matters as well: a NaN has no consistent
            // order, so its place depends on which comparisons are made and how they are put.
            while (i < mid && j < hi)
                merged[k++] = cmp(values.v.list[order[j]], values.v.list[order[i]]) < 0 ? order[j++]
                                                                                       : order[i++];
            while (i < mid) merged[k++] = order[i++];
            while (j < hi) merged[k++] = order[j++];
        }
        // The longer runs become the input of the next pass. What is left in merged is stale, but
        // the next pass overwrites all n entries.
        order.swap(merged);
    }
    return order;
}

// Random lists of one type each, with many ties, NaNs, zeros of both signs, case variants and
// digit runs, sorted by themselves or by keys, natural or not, reversed or not.
TEST_F(Builtins, SortKeepsTheResultsOfThePositionSort) {
    std::mt19937 random(11);
    auto pick = [&](unsigned n) { return random() % n; };
    // The bounds given to pick() for these two tables, 9 and 12, must equal their lengths; a
    // larger bound would read past the end.
    const double floats[] = {0.0, -0.0, 1.5, -2.0, INFINITY, -INFINITY, NAN, 1e300, 3.0};
    const char *words[] = {"a", "A", "a2", "A10", "a 2", "x01", "x1", "b", "B", "", "10", "9"};
    for (int round = 0; round < 400; round++) {
        // Up to 69 values are drawn from at most 12 different ones, so longer lists are full of
        // ties and a sort that is not stable shows up.
        size_t n = pick(70);
        var_type type = std::vector<var_type>{TYPE_INT, TYPE_FLOAT, TYPE_STR, TYPE_OBJ,
                                              TYPE_ERR, TYPE_BOOL}[pick(6)];
        std::vector<Var> values;
        for (size_t i = 0; i < n; i++) {
            switch (type) {
            case TYPE_INT: values.push_back(int_var(static_cast<Num>(pick(9)) - 4)); break;
            case TYPE_OBJ: values.push_back(obj_var(static_cast<Num>(pick(5)))); break;
            case TYPE_ERR: values.push_back(err_var(static_cast<error>(pick(4)))); break;
            case TYPE_FLOAT: values.push_back(float_var(floats[pick(9)])); break;
            case TYPE_BOOL: values.push_back(bool_var(pick(2))); break;
            default: values.push_back(str_dup_var(words[pick(12)])); break;
            }
        }
        bool by_keys = pick(2), natural = pick(2), reverse = pick(2);
        // The reference order is worked out from the sort values in both modes. Without keys,
        // elements is a second name for this same list and holds no reference of its own.
        Var keys = list_of_values(values);
        std::vector<Num> order = positions_sorted_through_compare(keys, natural);
        if (reverse) std::reverse(order.begin(), order.end());
        Var elements = keys;
        if (by_keys) {
            std::vector<Var> positions;
            // With separate keys the elements are the numbers 1 to n, so each one tells where it
            // came from. Two equal keys then carry different elements, and a swapped tie becomes
            // visible in the result.
            for (size_t i = 1; i <= n; i++) positions.push_back(int_var(static_cast<Num>(i)));
            elements = list_of_values(positions);
        }
        // The expected list is built as text, in the form literal() gives a list. Text also lets a
        // NaN match a NaN, which comparing the doubles would not.
        std::string expected = "{";
        for (size_t k = 0; k < n; k++)
            expected += (k ? ", " : "") + literal(elements.v.list[order[k]]);
        expected += "}";
        // The job is called directly, with all four arguments spelled out: elements, keys (empty
        // for none), natural and reverse. The elements are passed as a duplicate and the keys with
        // an added reference, since this test still frees its own handles afterwards.
        Var job = list_of_values({list_dup(elements), by_keys ? var_ref(keys) : new_list(0),
                                  int_var(natural), int_var(reverse)});
        Var sorted = none;
        sort_job(job, &sorted);
        EXPECT_EQ(literal(sorted), expected) << "round " << round;
        // Unlike call_bi_func, the job does not release its arguments, so the caller frees them
        // along with the result.
        for (Var v : {sorted, job, keys}) free_var(v);
        // Without keys, elements is the list just freed as keys; freeing it again would release it
        // twice.
        if (by_keys) free_var(elements);
    }
}

// NaN orders with nothing: the sort must still hand back every element exactly once.
TEST_F(Builtins, SortSurvivesAComparisonThatIsNoOrder) {
    std::vector<Var> items;
    // Every third item, from i = 0 to i = 99, is a number: 100, 97 and so on down to 1. That makes
    // 34 numbers and 66 NaNs.
    for (int i = 0; i < 100; i++) items.push_back(float_var(i % 3 ? std::nan("") : 100.0 - i));
    package p = call_bi_func(number_func_by_name("sort"), list_of_values({list_of_values(items)}),
                             1, 2, nullptr);
    ASSERT_EQ(p.kind, package::PACK_VALUE);
    Var sorted = p.u.ret;
    ASSERT_EQ(list_length(sorted), 100);
    size_t nans = 0;
    std::vector<double> numbers;
    for (Num i = 1; i <= 100; i++) {
        double d = sorted.v.list[i].v.fnum;
        // NaNs are counted apart because std::sort needs a proper order and a NaN is unequal even
        // to itself. The numbers are then sorted on both sides, as their places among the NaNs are
        // not what is tested.
        if (std::isnan(d)) nans++;
        else numbers.push_back(d);
    }
    EXPECT_EQ(nans, 66u);
    std::vector<double> wanted;
    for (int i = 0; i < 100; i += 3) wanted.push_back(100.0 - i);
    std::sort(numbers.begin(), numbers.end());
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(numbers, wanted);
    free_var(sorted);
}

// ---- ownership ----

TEST_F(Builtins, EditorsCopyASharedListAndLeaveItAlone) {
    // The fields of call_case serve differently here: id is the name of the built-in, and call
    // holds the arguments that follow the list.
    const call_case cases[] = {
        {"listappend", "9", "{1, 2, 3, 9}"}, {"listinsert", "9", "{9, 1, 2, 3}"},
        {"setadd", "9", "{1, 2, 3, 9}"},     {"listset", "9, 2", "{1, 9, 3}"},
        {"listdelete", "2", "{1, 3}"},       {"setremove", "2", "{1, 3}"},
    };
    for (const call_case &c : cases) {
        Var list = read_value("{1, 2, 3}");
        // Reading starts at the beginning of the text, so no name or opening bracket is needed:
        // "9, 2)" yields the values 9 and 2.
        std::vector<Var> args = literal_reader(c.call + ")").values_until(')');
        // The added reference gives the list two holders, the test and the call, which obliges the
        // editor to work on a copy.
        args.insert(args.begin(), var_ref(list));
        package p = call_bi_func(number_func_by_name(c.id), list_of_values(args), 1, 2, nullptr);
        ASSERT_EQ(p.kind, package::PACK_VALUE) << c.id;
        EXPECT_EQ(literal(p.u.ret), c.expected) << c.id;
        EXPECT_NE(p.u.ret.v.list, list.v.list) << c.id;
        EXPECT_EQ(literal(list), "{1, 2, 3}") << c.id;
        // Back to one holder: the call has released the reference it was given.
        EXPECT_EQ(refcount_of(list.v.list), 1u) << c.id;
        free_var(p.u.ret);
        free_var(list);
    }
}

TEST_F(Builtins, EditorsChangeAnUnsharedListInPlace) {
    Var list = read_value("{1, 2, 3}");
    // The address is kept just for comparison. The list itself is handed to the call without an
    // added reference, so it must be neither used nor freed here afterwards.
    Var *block = list.v.list;
    package p = call_bi_func(number_func_by_name("listset"),
                             list_of_values({list, int_var(9), int_var(1)}), 1, 2, nullptr);
    ASSERT_EQ(p.kind, package::PACK_VALUE);
    EXPECT_EQ(p.u.ret.v.list, block) << "listset of a list only the call holds";
    EXPECT_EQ(literal(p.u.ret), "{9, 2, 3}");
    free_var(p.u.ret);

    // The argument list itself shared (as a spliced argument list can be): nothing moves.
    Var shared = list_of_values({read_value("{1}"), int_var(5)});
    // The inner {1} has a single holder, but that holder is the argument list which the test also
    // keeps. Appending in place would turn shared into {{1, 5}, 5}, so its own count is not enough
    // to permit it.
    p = call_bi_func(number_func_by_name("listappend"), var_ref(shared), 1, 2, nullptr);
    ASSERT_EQ(p.kind, package::PACK_VALUE);
    EXPECT_EQ(literal(p.u.ret), "{1, 5}");
    EXPECT_EQ(literal(shared), "{{1}, 5}");
    free_var(p.u.ret);
    free_var(shared);
}

TEST_F(Builtins, ReverseSharesElementsAndColoursItsResult) {
    Var inner = read_value("{1}");
    Var list = list_of_values({var_ref(inner), int_var(2)});
    // The source is given a different colour from the one expected, so a result that merely took
    // over the source's colour would fail.
    gc_set_color(list.v.list, GC_GREEN);
    package p = call_bi_func(number_func_by_name("reverse"), list_of_values({var_ref(list)}), 1,
                             2, nullptr);
    ASSERT_EQ(p.kind, package::PACK_VALUE);
    // The result is {2, {1}}, and its second element must be the very block of inner rather than a
    // copy.
    EXPECT_EQ(p.u.ret.v.list[2].v.list, inner.v.list);
    EXPECT_EQ(gc_get_color(p.u.ret.v.list), GC_YELLOW) << "a list holding lists is visited";
    free_var(p.u.ret);
    free_var(list);
    free_var(inner);
}

// ---- the size limit ----

class SizeLimit : public Builtins {
  protected:
    void SetUp() override {
        Builtins::SetUp();
        // The option cache is global to the process. The value is kept so that TearDown can
        // restore it; a limit left this low would make later tests fail on long lists.
        saved_limit = _server_int_option_cache[SVO_MAX_LIST_VALUE_BYTES];
        _server_int_option_cache[SVO_MAX_LIST_VALUE_BYTES] = 1021;
    }
    void TearDown() override {
        _server_int_option_cache[SVO_MAX_LIST_VALUE_BYTES] = saved_limit;
        // EveryEditorChecksItsResult ends with this option at 1, while GrowingAListStopsAtTheLimit
        // expects an abort, which needs 0.
        _server_int_option_cache[SVO_MAX_CONCAT_CATCHABLE] = 0;
        Builtins::TearDown();
    }
    Num saved_limit = 0;
};

// A list literal holding a string of n characters, then the rest of the elements.
std::string list_with_string(size_t n, const char *rest) {
    // The rest brings its own leading comma or is empty: with n = 2, ", 1" gives {"xx", 1}.
    std::string text = "{\"";
    text.append(n, 'x');
    text += '"';
    text += rest;
    text += '}';
    return text;
}

// A call of the built-in on the list, then the other arguments.
std::string call_on(const char *name, const std::string &list, const char *rest) {
    // As above, rest starts with its comma: listset, {1} and ", 2, 1" make listset({1}, 2, 1).
    std::string text = name;
    text += '(';
    text += list;
    text += rest;
    text += ')';
    return text;
}

TEST_F(SizeLimit, EveryEditorChecksItsResult) {
    // This list has 1041 bytes, already past the limit of 1021. Taking out an int leaves 1025 and
    // replacing one leaves 1041, so even editors that do not grow the list must refuse.
    const std::string big = list_with_string(960, ", 1, 2"); // 16 + 16 + 977 + 16 + 16 bytes
    // At 999 bytes there is room for an int, which makes 1015, but not for the 24 bytes of 1.5,
    // which make 1023. The cases below use the two to land on either side of the limit.
    const std::string fits = list_with_string(950, "");      // 16 + 16 + 967 bytes
    for (Num catchable : {0, 1}) {
        _server_int_option_cache[SVO_MAX_CONCAT_CATCHABLE] = catchable;
        // The option decides how the same refusal appears: as an error the caller can catch, or as
        // an abort.
        const std::string over = catchable ? "raises E_QUOTA" : "aborts";
        run_calls({
            {"append", call_on("listappend", fits, ", 1.5"), over},
            {"insert", call_on("listinsert", fits, ", 1.5"), over},
            {"setadd", call_on("setadd", fits, ", 1.5"), over},
            {"set", call_on("listset", big, ", 2, 2"), over},
            {"delete", call_on("listdelete", big, ", 2"), over},
            {"setremove", call_on("setremove", big, ", 1"), over},
            {"append-fits", call_on("listappend", fits, ", 1"), list_with_string(950, ", 1")},
        });
    }
}

// The limit is read from the incremental size: an unshared list grown in place one element
// at a time answers the space package exactly when its true size passes the limit.
TEST_F(SizeLimit, GrowingAListStopsAtTheLimit) {
    Var list = new_list(0);
    int appended = 0;
    for (;; appended++) {
        // Ends the test if the limit is not enforced, where the loop would otherwise go on growing
        // the list.
        ASSERT_LT(appended, 100);
        package p = call_bi_func(number_func_by_name("listappend"),
                                 list_of_values({list, int_var(appended)}), 1, 2, nullptr);
        if (p.kind != package::PACK_VALUE) {
            EXPECT_EQ(p.kind, package::PACK_ABORT);
            break;
        }
        // The previous list went to the call without an added reference, so the returned value has
        // to replace it before the next round.
        list = p.u.ret;
        // Comparing the size in each round shows a wrong running total at the append that caused
        // it, not just as a wrong count at the end.
        ASSERT_EQ(value_bytes(list), 32 + 16 * (appended + 1));
    }
    // 32 bytes and 16 per element: a 62nd element would make 1024, past 1021.
    EXPECT_EQ(appended, 61);
}

// ---- the jobs on a worker ----

struct refcount_snapshot {
    std::vector<std::pair<const void *, uint32_t>> words;
    void add(Var v) {
        // Values without a block of their own, such as ints, have no reference count to record.
        if (v.is_complex()) words.push_back({v.v.ptr, refcount_of(v.v.ptr)});
    }
    void add_elements(Var list) {
        add(list);
        // Goes one level down: for {"b", {"c"}} it records the list, "b" and the inner list, but
        // not the "c" inside that.
        for (Num i = 1; i <= list_length(list); i++) add(list.v.list[i]);
    }
    bool unchanged() const {
        // The counts are read again through the saved addresses, so the recorded blocks must still
        // be alive when this is called.
        for (auto &[p, w] : words)
            if (refcount_of(p) != w) return false;
        return true;
    }
};

// The jobs touch no reference count of a block the main thread also holds, however they end.
TEST_F(Builtins, JobsOnAWorkerLeaveSharedCountsAlone) {
    // Sorted by the keys below, the elements come as "a" (x), "b" (y), the map (y) and {"c"} (z).
    // The first case reverses that to {"c"}, the map, "b", "a", where the two y elements change
    // places too.
    Var list = read_value(R"({"b", {"c"}, "a", ["k" -> 1]})");
    Var keys = read_value(R"({"y", "z", "x", "y"})");
    Var bad_keys = read_value(R"({"y", 1, "x", "y"})");
    Var empty = new_list(0);
    struct job_case {
        const char *id;
        void (*job)(Var, Var *);
        Var args;
        const char *expected;
    };
    const job_case cases[] = {
        {"sort-by-keys", sort_job,
         list_of_values({list_dup(list), var_ref(keys), int_var(0), int_var(1)}),
         R"({{"c"}, ["k" -> 1], "b", "a"})"},
        {"sort-fails", sort_job,
         list_of_values({list_dup(list), var_ref(bad_keys), int_var(0), int_var(0)}), "E_TYPE"},
        {"sort-empty", sort_job,
         list_of_values({new_list(0), var_ref(empty), int_var(0), int_var(0)}), "{}"},
        {"all-members", all_members_job,
         list_of_values({str_dup_var("A"), var_ref(list), new_list(0)}), "{3}"},
        {"all-members-none", all_members_job,
         list_of_values({str_dup_var("q"), var_ref(list), new_list(0)}), "{}"},
    };
    for (const job_case &c : cases) {
        // Taken afresh for each case and after all arguments are built, so the references those
        // hold are part of the starting counts.
        refcount_snapshot before;
        before.add_elements(list);
        before.add_elements(keys);
        before.add_elements(bad_keys);
        before.add(empty);
        before.add_elements(c.args);
        Var result = none;
        std::thread worker(c.job, c.args, &result);
        // The counts are read after the join, when the worker can no longer be touching them.
        worker.join();
        // Checked before the result is freed, since freeing it would lower counts. A sorted result
        // holds elements although no count may have risen, so the job has to pass on references
        // its arguments already owned.
        EXPECT_TRUE(before.unchanged()) << c.id;
        EXPECT_EQ(literal(result), c.expected) << c.id;
        free_var(result);
        free_var(c.args);
    }
    for (Var v : {list, keys, bad_keys, empty}) free_var(v);
}

} // namespace
