// The cycle collector: possible roots by colour, cycles through lists, maps and anonymous
// objects' property values queued for finalization with their counts restored, live values
// kept, the log lines, run_gc() and gc_stats(), nesting a million deep, and random graphs
// checked against a model of their counts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "database/db_objects.h"
#include "database/db_properties.h"
#include "database/garbage.h"
#include "database/stand_ins.h"
#include "database/waif.h"
#include "runtime/builtin_calls.h"
#include "runtime/list.h"
#include "runtime/log.h"
#include "runtime/map.h"
#include "runtime/storage.h"
#include "runtime/utils.h"
#include "server/stand_ins.h"
#include "support/values.h"
#include "support/log_capture.h"

namespace {

using builtin_calls::call;

// #0 defines the slots x, y and z that every anonymous object here inherits; #1 is a
// permanent object whose property `keep` holds values from outside any cycle.
constexpr Objid PARENT = 0, HOLDER = 1, WIZARD = 2, MORTAL = 3;
constexpr const char *SLOTS[] = {"x", "y", "z"};

const std::string ALL_ZERO =
    R"(["black" -> 0, "gray" -> 0, "green" -> 0, "pink" -> 0, "purple" -> 0, "white" -> 0, "yellow" -> 0])";

Var O(Objid n) { return obj_var(n); }

Var anon_var(Object *o) {
    Var v;
    v.type = TYPE_ANON;
    v.v.anon = o;
    return v;
}

// A yellow list, as the list operations leave one; takes over the items' references.
Var yellow_list(std::vector<Var> items) { return list_of_values(items); }

gc_color colour(Var v) { return gc_get_color(v.v.ptr); }
uint32_t count(Var v) { return refcount_of(v.v.ptr); }

// The log, while it lives, goes to a file; text() gives its lines without time stamps.
struct Log_To_File {
    FILE *file = tmpfile();
    Log_To_File() { set_log_file(file); }
    ~Log_To_File() {
        set_log_file(nullptr);
        fclose(file);
    }
    std::string text() {
        std::string log = written_text(file), lines;
        for (size_t at = 0; at < log.size();) {
            size_t end = log.find('\n', at);
            lines += log.substr(at + 17, end - at - 17) + "\n"; // "Mmm dd hh:mm:ss: "
            at = end + 1;
        }
        return lines;
    }
};

// What the main loop does with each queued object: marks it recycled, destroys it (which
// releases its property values) and drops the queue's reference.
void finalize(const std::vector<Var> &queued) {
    for (Var v : queued) {
        dbpriv_set_object_flag(v.v.anon, OBJFLAG_RECYCLED);
        db_destroy_anonymous_object(v.v.anon);
        free_var(v);
    }
}

std::vector<Object *> objects_of(const std::vector<Var> &queued) {
    std::vector<Object *> r;
    for (Var v : queued) r.push_back(v.v.anon);
    return r;
}

class Collector : public builtin_calls::Builtins {
  protected:
    void SetUp() override {
        Builtins::SetUp();
        ASSERT_EQ(db_create_object(0), PARENT);
        for (const char *slot : SLOTS)
            db_add_propdef(O(PARENT), slot, int_var(0), WIZARD, PROPFLAG_READ);
        ASSERT_EQ(db_create_object(0), HOLDER);
        db_add_propdef(O(HOLDER), "keep", int_var(0), WIZARD, PROPFLAG_READ);
        set_wizard_stand_in(WIZARD, true);
        ASSERT_EQ(db_create_object(0), MORTAL);
    }
    void TearDown() override {
        set(O(HOLDER), "keep", int_var(0));
        settle();
        EXPECT_EQ(gc_roots_count(), 0);
        EXPECT_EQ(call("gc_stats()", WIZARD), ALL_ZERO);
        EXPECT_EQ(db_check_invariants(), "");
        db_destroy_object(MORTAL);
        set_wizard_stand_in(WIZARD, false);
        db_destroy_object(HOLDER);
        db_destroy_object(PARENT);
        db_reset_last_used_objid();
        Builtins::TearDown();
    }

    // An anonymous child of #0 with clear slots x, y and z; the caller holds its one reference.
    static Var make_anon() {
        Objid last = db_last_used_objid();
        Objid n = db_create_object(0);
        db_set_object_owner(n, WIZARD);
        db_change_parents(O(n), O(PARENT), none);
        return anon_var(db_make_anonymous(n, last));
    }
    // Takes over value.
    static void set(Var obj, const char *slot, Var value) {
        db_prop_handle h = db_find_property(obj, slot, nullptr);
        ASSERT_TRUE(h.ptr) << slot;
        db_set_property_value(h, value);
    }
    static std::vector<Var> collect() {
        gc_collect();
        return take_queued_anonymous_stand_in();
    }
    // Collections and finalizations until nothing more is queued, so that every block that
    // is garbage has been freed and the buffer is empty.
    static void settle() {
        for (int round = 0; round < 100000; round++) {
            std::vector<Var> queued = collect();
            if (queued.empty()) return;
            finalize(queued);
        }
        ADD_FAILURE() << "the collections do not settle";
    }
};

// ---- possible roots ---------------------------------------------------------------------------

TEST_F(Collector, PossibleRootsByColour) {
    struct row {
        gc_color before;
        bool buffered;
    };
    const row rows[] = {
        {GC_GREEN, false}, {GC_YELLOW, false}, {GC_PURPLE, false}, {GC_BLACK, true},
        {GC_GRAY, true},   {GC_WHITE, true},   {GC_PINK, true},
    };
    for (const row &r : rows) {
        Var l = yellow_list({str_dup_var("x")});
        gc_set_color(l.v.list, r.before);
        int32_t before = gc_roots_count();
        free_var(var_ref(l));
        EXPECT_EQ(colour(l), r.buffered ? GC_PURPLE : r.before) << r.before;
        EXPECT_EQ(gc_is_buffered(l.v.list), r.buffered) << r.before;
        EXPECT_EQ(gc_roots_count(), before + r.buffered) << r.before;
        // Black, every one of them is buffered, and one buffered already is not appended again.
        gc_set_color(l.v.list, GC_BLACK);
        free_var(var_ref(l));
        EXPECT_EQ(gc_roots_count(), before + 1) << r.before;
        free_var(l); // a buffered block stays for the collector; TearDown's collection frees it
    }
}

// ---- cycles -----------------------------------------------------------------------------------

TEST_F(Collector, ASelfCycleIsQueuedAndFreedAfterFinalization) {
    Var a = make_anon();
    Object *o = a.v.anon;
    Var l = yellow_list({var_ref(a)});
    set(a, "x", l);
    free_var(a);
    EXPECT_EQ(colour(a), GC_PURPLE);
    EXPECT_TRUE(gc_is_buffered(o));
    EXPECT_EQ(gc_roots_count(), 1);

    std::vector<Var> queued = collect();
    EXPECT_EQ(objects_of(queued), std::vector<Object *>{o});
    EXPECT_EQ(count(a), 2u) << "the list's reference and the queue's";
    EXPECT_EQ(count(l), 1u);
    EXPECT_EQ(colour(a), GC_BLACK);
    EXPECT_EQ(colour(l), GC_BLACK);
    EXPECT_FALSE(gc_is_buffered(o));
    EXPECT_EQ(gc_roots_count(), 0);
    EXPECT_EQ(call("gc_stats()", WIZARD), ALL_ZERO);

    Log_To_File log;
    finalize(queued); // the list goes, and with it the object's last reference but the queue's
    EXPECT_TRUE(gc_is_buffered(o)) << "its block waits for mark_roots";
    EXPECT_EQ(count(a), 0u);
    EXPECT_TRUE(collect().empty());
    EXPECT_EQ(log.text(), "GC: starting with 1 root reference(s)\n"
                          "GC: mark_roots (green 0, yellow 0, black 1, gray 0, white 0, purple 0, pink 0)\n"
                          "GC: scan_roots (green 0, yellow 0, black 0, gray 0, white 0, purple 0, pink 0)\n"
                          "GC: restore_white (green 0, yellow 0, black 0, gray 0, white 0, purple 0, pink 0)\n"
                          "GC: collect_roots (green 0, yellow 0, black 0, gray 0, white 0, purple 0, pink 0)\n");
}

// A dead list, a live object and a garbage cycle in the buffer, in that order.
TEST_F(Collector, LogLinesCountTheColoursBeforeEachPhase) {
    Var dead = yellow_list({str_dup_var("gone")});
    gc_set_color(dead.v.list, GC_BLACK); // as a collection leaves what it visited
    free_var(var_ref(dead));
    free_var(dead); // emptied at count 0 but kept: it is buffered

    Var live = make_anon();
    free_var(var_ref(live));

    Var garbage = make_anon();
    set(garbage, "y", yellow_list({var_ref(garbage)}));
    free_var(garbage);

    Log_To_File log;
    std::vector<Var> queued = collect();
    EXPECT_EQ(log.text(), "GC: starting with 3 root reference(s)\n"
                          "GC: mark_roots (green 0, yellow 0, black 1, gray 0, white 0, purple 2, pink 0)\n"
                          "GC: scan_roots (green 0, yellow 0, black 0, gray 2, white 0, purple 0, pink 0)\n"
                          "GC: restore_white (green 0, yellow 0, black 1, gray 0, white 1, purple 0, pink 0)\n"
                          "GC: collect_roots (green 0, yellow 0, black 1, gray 0, white 0, purple 0, pink 1)\n");
    EXPECT_EQ(objects_of(queued), std::vector<Object *>{garbage.v.anon});
    EXPECT_EQ(count(live), 1u);
    EXPECT_EQ(colour(live), GC_BLACK);
    finalize(queued);
    free_var(live); // valid at its last reference: queued, then finalized by TearDown
}

TEST_F(Collector, ObjectsReferringToEachOtherAreEachQueuedOnceChildrenFirst) {
    // b is held only by a, so it is never buffered: it is collected as a's child, before a.
    Var a = make_anon(), b = make_anon();
    set(a, "x", b);
    set(b, "x", var_ref(a));
    free_var(a);
    EXPECT_FALSE(gc_is_buffered(b.v.anon));
    std::vector<Var> queued = collect();
    EXPECT_EQ(objects_of(queued), (std::vector<Object *>{b.v.anon, a.v.anon}));
    finalize(queued);

    // Both buffered: d, marked gray from c, leaves the buffer in mark_roots and is collected
    // as c's child.
    Var c = make_anon(), d = make_anon();
    set(c, "z", var_ref(d));
    set(d, "z", var_ref(c));
    free_var(c);
    free_var(d);
    queued = collect();
    EXPECT_EQ(objects_of(queued), (std::vector<Object *>{d.v.anon, c.v.anon}));
    EXPECT_EQ(count(c), 2u);
    EXPECT_EQ(count(d), 2u);
    finalize(queued);
}

// Its release queued it while it sat in the buffer. Left at count 0, the collection would
// take it for garbage and queue it again; the queue's own reference keeps it held.
TEST_F(Collector, AnObjectQueuedByItsReleaseIsNotQueuedAgain) {
    Var a = make_anon();
    set(a, "x", yellow_list({str_dup_var("held")}));
    free_var(var_ref(a));
    free_var(a);
    std::vector<Var> by_release = take_queued_anonymous_stand_in();
    EXPECT_EQ(objects_of(by_release), std::vector<Object *>{a.v.anon});
    EXPECT_TRUE(gc_is_buffered(a.v.anon));
    EXPECT_EQ(count(a), 1u) << "the queue's reference";
    EXPECT_TRUE(collect().empty());
    EXPECT_EQ(count(a), 1u);
    finalize(by_release);
}

TEST_F(Collector, CyclesThroughMapValuesButNotKeys) {
    Var a = make_anon();
    set(a, "x", map_of({{int_var(1), var_ref(a)}}));
    free_var(a);
    std::vector<Var> queued = collect();
    EXPECT_EQ(objects_of(queued), std::vector<Object *>{a.v.anon});
    finalize(queued);

    // A map's keys are not children (an anonymous object may be a key).
    Var k = make_anon();
    set(k, "x", map_of({{var_ref(k), int_var(1)}}));
    free_var(k);
    EXPECT_TRUE(collect().empty());
    EXPECT_EQ(count(k), 1u);
    set(k, "x", int_var(0)); // the map goes, and k's last reference with it: queued
}

TEST_F(Collector, AnObjectAlsoHeldByAPermanentObjectIsKept) {
    Var g = make_anon(), a = make_anon();
    set(g, "x", yellow_list({var_ref(g), var_ref(a)}));
    set(O(HOLDER), "keep", var_ref(a));
    free_var(g);
    free_var(a);
    EXPECT_EQ(count(a), 2u);
    std::vector<Var> queued = collect();
    EXPECT_EQ(objects_of(queued), std::vector<Object *>{g.v.anon});
    EXPECT_EQ(count(a), 2u);
    finalize(queued);
    EXPECT_TRUE(gc_is_buffered(a.v.anon)) << "it lost the garbage's reference";
    EXPECT_TRUE(collect().empty());
    EXPECT_EQ(count(a), 1u);
}

TEST_F(Collector, CyclesThroughWaifsAreLeftAlone) {
    Waif *w = static_cast<Waif *>(mymalloc(sizeof(Waif), M_WAIF));
    memset(w, 0, sizeof *w);
    Var waif;
    waif.type = TYPE_WAIF;
    waif.v.waif = w;
    Var a = make_anon();
    set(a, "x", waif);
    Var held_by_waif = var_ref(a); // the reference a property of the waif would hold
    free_var(a);
    EXPECT_TRUE(collect().empty());
    EXPECT_EQ(count(a), 1u);
    EXPECT_EQ(count(waif), 1u);
    EXPECT_EQ(colour(waif), GC_GREEN);

    free_var(held_by_waif);
    finalize(take_queued_anonymous_stand_in());
    EXPECT_TRUE(waif_awaits_recycle(w));
    forget_destroyed_waifs();
    myfree(w, M_WAIF);
}

TEST_F(Collector, GreenBlocksAreNeverEntered) {
    Var a = make_anon();
    Var green = list_of({var_ref(a)}); // filled by hand: never visited, never a possible root
    ASSERT_EQ(colour(green), GC_GREEN);
    set(a, "x", green);
    free_var(a);
    EXPECT_TRUE(collect().empty()) << "a green holder counts as one from outside";
    EXPECT_EQ(count(a), 1u);
    EXPECT_EQ(colour(green), GC_GREEN);
    set(a, "x", int_var(0));
}

// Collection walks lists (with a map every tenth level) nested a million deep with work lists
// of its own, live (scanned black) and then as garbage.
TEST_F(Collector, DeepNesting) {
    Var a = make_anon();
    Var chain = yellow_list({var_ref(a)});
    for (int depth = 1; depth < 1000000; depth++)
        chain = depth % 10 ? listappend(new_list(0), chain)
                           : mapinsert(new_map(), int_var(depth), chain);
    set(a, "x", chain);
    Var held = var_ref(a);
    free_var(a);
    EXPECT_TRUE(collect().empty());
    EXPECT_EQ(count(a), 2u);
    free_var(held);
    std::vector<Var> queued = collect();
    EXPECT_EQ(objects_of(queued), std::vector<Object *>{a.v.anon});
    finalize(queued);
}

// ---- built-ins --------------------------------------------------------------------------------

TEST_F(Collector, RunGcAndGcStats) {
    const struct {
        const char *call;
        Objid progr;
        const char *expected;
    } refusals[] = {
        {"run_gc()", MORTAL, "raises E_PERM"},
        {"gc_stats()", MORTAL, "raises E_PERM"},
        {"run_gc(1)", WIZARD, "raises E_ARGS"},
        {"gc_stats(1)", WIZARD, "raises E_ARGS"},
    };
    for (const auto &r : refusals) EXPECT_EQ(call(r.call, r.progr), r.expected) << r.call;
    EXPECT_EQ(gc_run_called(), 0);

    Var live = make_anon();
    free_var(var_ref(live));
    Var dead = yellow_list({int_var(1)});
    gc_set_color(dead.v.list, GC_BLACK);
    free_var(var_ref(dead));
    free_var(dead);
    EXPECT_EQ(call("gc_stats()", WIZARD),
              R"(["black" -> 1, "gray" -> 0, "green" -> 0, "pink" -> 0, "purple" -> 1, "white" -> 0, "yellow" -> 0])");

    EXPECT_EQ(call("run_gc()", WIZARD), "0");
    EXPECT_EQ(gc_run_called(), 1);
    {
        Log_To_File log;
        EXPECT_TRUE(collect().empty());
        EXPECT_TRUE(log.text().starts_with("GC: starting with 2 root reference(s)\n")) << log.text();
    }
    EXPECT_EQ(gc_run_called(), 0);
    EXPECT_EQ(call("gc_stats()", WIZARD), ALL_ZERO);

    // With nothing buffered a collection logs nothing, and the request is still answered.
    EXPECT_EQ(call("run_gc()", WIZARD), "0");
    {
        Log_To_File log;
        gc_collect();
        EXPECT_EQ(log.text(), "");
    }
    EXPECT_EQ(gc_run_called(), 0);
    free_var(live);
}

// ---- random graphs ----------------------------------------------------------------------------

// Anonymous objects, then lists and maps made from earlier values (so that, as with values
// Vesk builds, every cycle passes through a property), then the objects' slots, and some
// values held by #1.keep. The model keeps each node's children and expected count.
class Random_Graph {
  public:
    struct node {
        Var value;
        std::vector<int> children; // with repeats: one per reference
        bool freed = false;
        bool finalized = false;
        int queued = 0;
    };
    std::vector<node> nodes;
    std::vector<long> counts;
    std::vector<int> kept; // with repeats

    Random_Graph(std::mt19937 &rng, Var (*make_anon)()) {
        int anons = 1 + rng() % 8, containers = rng() % 9;
        for (int i = 0; i < anons; i++) nodes.push_back({make_anon(), {}});
        for (int i = 0; i < containers; i++) {
            node n;
            std::vector<Var> items;
            for (int k = 1 + rng() % 4; k > 0; k--) items.push_back(pick(rng, n));
            if (rng() % 2) {
                n.value = yellow_list(items);
            } else {
                n.value = new_map();
                for (size_t k = 0; k < items.size(); k++)
                    n.value = mapinsert(n.value, int_var(k), items[k]);
            }
            nodes.push_back(n);
        }
        for (int i = 0; i < anons; i++)
            for (const char *slot : SLOTS) {
                Var v = pick(rng, nodes[i]);
                db_set_property_value(db_find_property(nodes[i].value, slot, nullptr), v);
            }
        std::vector<Var> keep;
        for (size_t i = 0; i < nodes.size(); i++)
            if (rng() % 6 == 0) {
                kept.push_back(i);
                keep.push_back(var_ref(nodes[i].value));
            }
        db_set_property_value(db_find_property(O(HOLDER), "keep", nullptr), yellow_list(keep));
        counts.assign(nodes.size(), 1); // the graph's own handle on each node
        for (const node &n : nodes)
            for (int c : n.children) counts[c]++;
        for (int k : kept) counts[k]++;
    }

    // The model's count of each node that is not freed matches the real one.
    void expect_counts() const {
        for (size_t i = 0; i < nodes.size(); i++)
            if (!nodes[i].freed) {
                EXPECT_EQ(count(nodes[i].value), counts[i]) << "node " << i;
            }
    }

    // Drops the graph's handles in a random order; returns the objects whose count reached 0,
    // which the release queued.
    std::vector<int> drop_handles(std::mt19937 &rng) {
        std::vector<int> order(nodes.size()), queued;
        for (size_t i = 0; i < order.size(); i++) order[i] = i;
        std::shuffle(order.begin(), order.end(), rng);
        for (int i : order) {
            free_var(nodes[i].value);
            lose_reference(i, queued);
        }
        return queued;
    }

    // Finalizes what was queued (each a node of this graph), as the main loop would.
    void finalize_nodes(const std::vector<int> &ids, std::vector<int> &queued_meanwhile) {
        for (int i : ids) {
            nodes[i].finalized = true;
            dbpriv_set_object_flag(nodes[i].value.v.anon, OBJFLAG_RECYCLED);
            db_destroy_anonymous_object(nodes[i].value.v.anon);
            std::vector<int> children;
            children.swap(nodes[i].children);
            for (int c : children) lose_reference(c, queued_meanwhile);
            free_var(nodes[i].value);
            lose_reference(i, queued_meanwhile);
        }
    }

    // The nodes reachable from `from`.
    std::vector<bool> reachable(const std::vector<int> &from) const {
        std::vector<bool> seen(nodes.size());
        std::vector<int> work(from);
        while (!work.empty()) {
            int i = work.back();
            work.pop_back();
            if (seen[i]) continue;
            seen[i] = true;
            for (int c : nodes[i].children) work.push_back(c);
        }
        return seen;
    }

    // The node of an anonymous object that the queue gave back; -1 if none (or one finalized).
    int node_of(Var v) const {
        for (size_t i = 0; i < nodes.size(); i++)
            if (!nodes[i].freed && !nodes[i].finalized && nodes[i].value.v.ptr == v.v.ptr) return i;
        return -1;
    }

    // #1 lets go of what it keeps; returns the objects that the release queued.
    std::vector<int> let_go_of_kept() {
        db_set_property_value(db_find_property(O(HOLDER), "keep", nullptr), int_var(0));
        std::vector<int> queued;
        for (int k : kept) lose_reference(k, queued);
        kept.clear();
        return queued;
    }

    bool is_anon(int i) const { return nodes[i].value.type == TYPE_ANON; }

  private:
    // A scalar or a new reference to an existing node, recorded as a child of n.
    Var pick(std::mt19937 &rng, node &n) {
        size_t k = rng() % (nodes.size() + 2);
        if (k == nodes.size()) return int_var(7);
        if (k > nodes.size()) return str_dup_var("s");
        n.children.push_back(k);
        return var_ref(nodes[k].value);
    }

    // One reference to node i went: at zero a list or map is freed with its references, and
    // a valid object is queued (the queue's reference keeps its count at one).
    void lose_reference(int i, std::vector<int> &queued) {
        std::vector<int> work{i};
        while (!work.empty()) {
            int j = work.back();
            work.pop_back();
            if (--counts[j] > 0) continue;
            if (is_anon(j) && !nodes[j].finalized) {
                counts[j] = 1;
                queued.push_back(j);
                continue;
            }
            nodes[j].freed = true;
            for (int c : nodes[j].children) work.push_back(c);
        }
    }
};

// The graph nodes of queued values, each counted as queued once more; a value that is not an
// unfinalized node of the graph is a failure.
std::vector<int> queued_nodes(Random_Graph &g, const std::vector<Var> &queued) {
    std::vector<int> ids;
    for (Var v : queued) {
        int i = g.node_of(v);
        if (i < 0 || std::count(ids.begin(), ids.end(), i)) {
            ADD_FAILURE() << "queued twice or not a live object of the graph";
            continue;
        }
        g.nodes[i].queued++;
        ids.push_back(i);
    }
    return ids;
}

// Rounds of finalization and collection until nothing more is queued. What a round's
// finalization releases to count 0 is queued by the release, the rest by the collection.
void settle_graph(Random_Graph &g, std::vector<int> pending) {
    for (size_t round = 0; round <= g.nodes.size() + 1; round++) {
        std::vector<int> released;
        g.finalize_nodes(pending, released);
        gc_collect();
        pending = queued_nodes(g, take_queued_anonymous_stand_in());
        for (int i : released)
            EXPECT_EQ(std::count(pending.begin(), pending.end(), i), 1) << "node " << i;
        for (int i : pending)
            if (!std::count(released.begin(), released.end(), i)) g.counts[i]++; // the queue's
        g.expect_counts();
        if (pending.empty()) return;
    }
    ADD_FAILURE() << "the collections do not settle";
}

std::vector<int> sorted(std::vector<int> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
}

void check_one_collection(Random_Graph &g, std::mt19937 &rng) {
    std::vector<int> released = g.drop_handles(rng);
    g.expect_counts();
    std::vector<int> by_release = queued_nodes(g, take_queued_anonymous_stand_in());
    EXPECT_EQ(sorted(by_release), sorted(released));

    // Held from outside: #1.keep and the queue.
    std::vector<int> roots(g.kept);
    roots.insert(roots.end(), released.begin(), released.end());
    std::vector<bool> live = g.reachable(roots);
    std::vector<int> garbage;
    std::vector<uint32_t> before(g.nodes.size());
    for (size_t i = 0; i < g.nodes.size(); i++) {
        if (g.nodes[i].freed) continue;
        before[i] = count(g.nodes[i].value);
        if (!live[i] && g.is_anon(i)) garbage.push_back(i);
    }

    gc_collect();
    std::vector<int> by_collection = queued_nodes(g, take_queued_anonymous_stand_in());
    EXPECT_EQ(sorted(by_collection), garbage);
    for (size_t i = 0; i < g.nodes.size(); i++) {
        if (g.nodes[i].freed) continue;
        Var v = g.nodes[i].value;
        uint32_t queue_reference = std::count(garbage.begin(), garbage.end(), i);
        EXPECT_EQ(count(v), before[i] + queue_reference) << "node " << i;
        EXPECT_FALSE(gc_is_buffered(v.v.ptr)) << "node " << i;
        EXPECT_TRUE(colour(v) == GC_BLACK || colour(v) == GC_YELLOW) << "node " << i;
    }
    for (int i : garbage) g.counts[i]++; // the queue's reference
    g.expect_counts();

    by_release.insert(by_release.end(), by_collection.begin(), by_collection.end());
    settle_graph(g, by_release);
    std::vector<bool> kept = g.reachable(g.kept);
    for (size_t i = 0; i < g.nodes.size(); i++)
        if (g.is_anon(i)) {
            EXPECT_EQ(g.nodes[i].queued, kept[i] ? 0 : 1) << "node " << i;
        }
    g.expect_counts();
}

TEST_F(Collector, RandomGraphs) {
    Log_To_File quiet; // thousands of collections' lines
    std::mt19937 rng(20240623);
    for (int graph = 0; graph < 2000 && !HasFailure(); graph++) {
        SCOPED_TRACE("graph " + std::to_string(graph));
        Random_Graph g(rng, make_anon);
        g.expect_counts();
        check_one_collection(g, rng);

        // The rest goes once #1 lets go; every block is then freed (the leak checker sees any
        // that is not, since the buffer ends empty).
        std::vector<int> expected = g.let_go_of_kept();
        std::vector<int> released = queued_nodes(g, take_queued_anonymous_stand_in());
        EXPECT_EQ(sorted(released), sorted(expected));
        settle_graph(g, released);
        for (size_t i = 0; i < g.nodes.size(); i++)
            if (g.is_anon(i)) {
                EXPECT_EQ(g.nodes[i].queued, 1) << "node " << i;
            }
        EXPECT_EQ(gc_roots_count(), 0);
    }
}

} // namespace
