// The cycle collector: trial deletion over the possible roots (mark gray, scan, restore,
// collect). Owns the root buffer, its spare nodes, gc_roots_count and gc_run_called. Every
// traversal keeps an explicit work list, since values nest as deep as a programmer likes.
#include "database/garbage.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <vector>

#include "database/db_properties.h"
#include "database/extensions.h"
#include "database/hooks.h"
#include "runtime/log.h"
#include "runtime/map.h"
#include "runtime/package.h"
#include "runtime/storage.h"
#include "runtime/utils.h"

namespace {

// The buffer holds no reference of its own. Its head is a plain pointer that no destructor
// clears, so blocks that wait in it at exit stay reachable for the leak checker.
struct root_node {
    root_node *next;
    Var value;
};

root_node *buffer_head = nullptr;
root_node *buffer_tail = nullptr;
root_node *spare_nodes = nullptr;
int32_t roots_appended = 0;
int32_t run_requested = 0;

constexpr int COLOUR_COUNT = 7;
constexpr std::array<const char *, COLOUR_COUNT> colour_names = {
    "green", "yellow", "black", "gray", "white", "purple", "pink",
};
constexpr const char STARTING_LINE[] = "GC: starting with %d root reference(s)\n";
constexpr const char PHASE_LINE[] = "GC: %s (green %" PRId64 ", yellow %" PRId64 ", black %" PRId64
                                    ", gray %" PRId64 ", white %" PRId64 ", purple %" PRId64
                                    ", pink %" PRId64 ")\n";

// ---- the root buffer ----

void append_root(Var v) {
    root_node *n = spare_nodes;
    if (n) spare_nodes = n->next;
    else n = new root_node;
    n->next = nullptr;
    n->value = v;
    if (buffer_tail) buffer_tail->next = n;
    else buffer_head = n;
    buffer_tail = n;
    if (roots_appended < INT32_MAX) roots_appended++;
}

// Puts n on the spare list and clears its value's buffered bit. A spare node keeps no
// pointer, so that the leak checker never takes a block for one the buffer holds.
void retire_node(root_node *n) {
    gc_set_buffered(n->value.v.ptr, false);
    n->value = none;
    n->next = spare_nodes;
    spare_nodes = n;
}

// The number of buffered values of each colour (colour 7 is never set and not counted).
std::array<int64_t, COLOUR_COUNT> colour_census() {
    std::array<int64_t, COLOUR_COUNT> census{};
    for (const root_node *n = buffer_head; n; n = n->next) {
        unsigned c = gc_get_color(n->value.v.ptr);
        if (c < COLOUR_COUNT) census[c]++;
    }
    return census;
}

void log_phase(const char *phase) {
    std::array<int64_t, COLOUR_COUNT> c = colour_census();
    oklog(PHASE_LINE, phase, c[0], c[1], c[2], c[3], c[4], c[5], c[6]);
}

// ---- children ----

gc_color colour(Var v) { return gc_get_color(v.v.ptr); }
void paint(Var v, gc_color c) { gc_set_color(v.v.ptr, c); }

// Green blocks were never a possible root nor visited: they are never entered.
bool is_child(Var v) {
    return (v.type == TYPE_LIST || v.type == TYPE_MAP || v.type == TYPE_ANON) && v.v.ptr &&
           colour(v) != GC_GREEN;
}

template <typename Visit> int visit_propval(void *data, Var value) {
    if (is_child(value)) (*static_cast<Visit *>(data))(value);
    return 0;
}

// Calls visit on each child of v in order: a list's elements, a map's values (not its keys),
// an anonymous object's property values.
template <typename Visit> void for_each_child(Var v, Visit visit) {
    if (v.type == TYPE_LIST) {
        for (Num i = 1; i <= v.v.list[0].v.num; i++)
            if (is_child(v.v.list[i])) visit(v.v.list[i]);
    } else if (v.type == TYPE_MAP) {
        rbtrav walk;
        for (rbtrav_start(&walk, v.v.tree); walk.it; rbtrav_next(&walk))
            if (is_child(walk.it->value)) visit(walk.it->value);
    } else if (v.type == TYPE_ANON) {
        db_for_all_propvals(v, visit_propval<Visit>, &visit);
    }
}

void push_children(Var v, std::vector<Var> &work) {
    for_each_child(v, [&work](Var c) { work.push_back(c); });
}

Var pop(std::vector<Var> &work) {
    Var v = work.back();
    work.pop_back();
    return v;
}

// ---- the phases ----

// Per child reference below v: one count lower; a block met for the first time turns gray
// and its children follow.
void mark_gray_below(Var v, std::vector<Var> &work) {
    push_children(v, work);
    while (!work.empty()) {
        Var c = pop(work);
        delref(c.v.ptr);
        if (colour(c) == GC_GRAY) continue;
        paint(c, GC_GRAY);
        push_children(c, work);
    }
}

// Per child reference below v: one count higher (undoing mark_gray_below); a block not yet
// black turns black and its children follow.
void scan_black_below(Var v, std::vector<Var> &work) {
    push_children(v, work);
    while (!work.empty()) {
        Var c = pop(work);
        addref(c.v.ptr);
        if (colour(c) == GC_BLACK) continue;
        paint(c, GC_BLACK);
        push_children(c, work);
    }
}

// Enters gray blocks only: one that something outside the gray graph still holds turns black
// with everything below it; one that nothing outside holds turns white for now.
void scan(Var root, std::vector<Var> &work, std::vector<Var> &black_work) {
    work.push_back(root);
    while (!work.empty()) {
        Var v = pop(work);
        if (colour(v) != GC_GRAY) continue;
        if (refcount_of(v.v.ptr) > 0) {
            paint(v, GC_BLACK);
            scan_black_below(v, black_work);
        } else {
            paint(v, GC_WHITE);
            push_children(v, work);
        }
    }
}

// Per child reference below the pink v: one count higher; white blocks turn pink and their
// children follow.
void restore_below(Var v, std::vector<Var> &work) {
    push_children(v, work);
    while (!work.empty()) {
        Var c = pop(work);
        addref(c.v.ptr);
        if (colour(c) != GC_WHITE) continue;
        paint(c, GC_PINK);
        push_children(c, work);
    }
}

// A block of the collection walk: entered, or its children done (then an anonymous object
// is queued, after everything below it).
struct collect_step {
    Var value;
    bool children_done;
};

// Blackens the pink garbage below and at root, unbuffered blocks only (a buffered one is
// collected from its own node), and queues its anonymous objects, children first. A block is
// blackened when entered, so none is queued twice.
void collect_from(Var root, std::vector<collect_step> &work) {
    work.push_back({root, false});
    while (!work.empty()) {
        collect_step s = work.back();
        work.pop_back();
        if (s.children_done) {
            if (s.value.type == TYPE_ANON) queue_anonymous_object(s.value);
            continue;
        }
        if (colour(s.value) != GC_PINK || gc_is_buffered(s.value.v.ptr)) continue;
        paint(s.value, GC_BLACK);
        work.push_back({s.value, true});
        size_t first = work.size();
        for_each_child(s.value, [&work](Var c) { work.push_back({c, false}); });
        std::reverse(work.begin() + static_cast<std::ptrdiff_t>(first), work.end()); // in order
    }
}

// Purple roots turn gray with the graph below them; every other value leaves the buffer, and
// a black one that nothing holds any more (its contents already released) is freed here.
void mark_roots(std::vector<Var> &work) {
    root_node *kept_tail = nullptr;
    root_node **link = &buffer_head;
    while (root_node *n = *link) {
        Var v = n->value;
        if (colour(v) == GC_PURPLE) {
            paint(v, GC_GRAY);
            mark_gray_below(v, work);
            kept_tail = n;
            link = &n->next;
            continue;
        }
        *link = n->next;
        retire_node(n);
        if (colour(v) == GC_BLACK && refcount_of(v.v.ptr) == 0) aux_free(v);
    }
    buffer_tail = kept_tail;
}

void scan_roots(std::vector<Var> &work, std::vector<Var> &black_work) {
    for (root_node *n = buffer_head; n; n = n->next)
        if (colour(n->value) == GC_GRAY) scan(n->value, work, black_work);
}

// Afterwards every count is what it was before the collection, and the garbage is pink.
void restore_white(std::vector<Var> &work) {
    for (root_node *n = buffer_head; n; n = n->next) {
        if (colour(n->value) != GC_WHITE) continue;
        paint(n->value, GC_PINK);
        restore_below(n->value, work);
    }
}

// Empties the buffer node by node; each node's buffered bit is cleared before its value is
// collected, so later roots stay for their own nodes.
void collect_roots() {
    std::vector<collect_step> work;
    root_node *n = buffer_head;
    buffer_head = buffer_tail = nullptr;
    while (n) {
        root_node *next = n->next;
        Var v = n->value;
        retire_node(n);
        collect_from(v, work);
        n = next;
    }
}

// ---- built-ins ----

package bf_run_gc(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    run_requested = 1;
    return make_int_pack(0);
}

package bf_gc_stats(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    std::array<int64_t, COLOUR_COUNT> census = colour_census();
    Var stats = new_map();
    for (int c = 0; c < COLOUR_COUNT; c++)
        stats = mapinsert(stats, str_dup_var(colour_names[c]), int_var(census[c]));
    return make_var_pack(stats);
}

constexpr bf_spec gc_builtins[] = {
    {"run_gc", 0, 0, bf_run_gc},
    {"gc_stats", 0, 0, bf_gc_stats},
};

} // namespace

void gc_possible_root(Var v) {
    if (gc_passes_over(v.v.ptr)) return;
    gc_set_color(v.v.ptr, GC_PURPLE);
    if (gc_is_buffered(v.v.ptr)) return;
    gc_set_buffered(v.v.ptr, true);
    append_root(v);
}

void gc_collect() {
    // A request is answered by this pass even when there is nothing to collect.
    run_requested = 0;
    if (!buffer_head) return;
    oklog(STARTING_LINE, roots_appended);
    std::vector<Var> work, black_work;
    log_phase("mark_roots");
    mark_roots(work);
    log_phase("scan_roots");
    scan_roots(work, black_work);
    log_phase("restore_white");
    restore_white(work);
    log_phase("collect_roots");
    collect_roots();
    roots_appended = 0;
}

int32_t gc_roots_count() { return roots_appended; }
int32_t gc_run_called() { return run_requested; }

void register_gc() { register_builtins(gc_builtins); }
