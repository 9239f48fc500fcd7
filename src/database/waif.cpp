// Waifs: their records and counters, the class tables of ":" properties and how each waif's
// stored values follow them, property access, the table of destroyed waifs, the database
// record with its save indexes, and the new_waif() and waif_stats() built-ins.
#include "database/waif.h"

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "database/db_io.h"
#include "database/db_objects.h"
#include "database/db_properties.h"
#include "database/hooks.h"
#include "runtime/log.h"
#include "runtime/map.h"
#include "runtime/package.h"
#include "runtime/panic.h"
#include "runtime/storage.h"
#include "runtime/str_intern.h"
#include "runtime/utils.h"

static int64_t waif_count;
static std::map<Objid, int32_t> waif_class_count;
// Each destroyed waif with whether its recycle verb has run.
static std::map<Waif *, bool> destroyed_waifs;

namespace {

Var waif_var(Waif *w) {
    Var v;
    v.type = TYPE_WAIF;
    v.v.waif = w;
    return v;
}

void count_in_class(Objid c) { waif_class_count[c]++; }

void uncount_in_class(Objid c) {
    auto it = waif_class_count.find(c);
    if (it != waif_class_count.end() && --it->second == 0) waif_class_count.erase(it);
}

// ---- the layout of stored values ----

int32_t table_length(const Waif *w) { return w->propdefs ? w->propdefs->length : 0; }

bool has_bit(const Waif *w, int32_t i) { return (w->map[i / 32] >> (i % 32)) & 1; }

void set_bit(Waif *w, int32_t i) { w->map[i / 32] |= uint64_t{1} << (i % 32); }

// The set bits below i (i <= WAIF_MAPPED_PROPS).
int32_t bits_below(const Waif *w, int32_t i) {
    int32_t n = 0;
    for (int32_t word = 0; word * 32 < i; word++) {
        uint64_t bits = w->map[word] & 0xFFFFFFFFu;
        if (i - word * 32 < 32) bits &= (uint64_t{1} << (i - word * 32)) - 1;
        n += std::popcount(bits);
    }
    return n;
}

int32_t mapped_count(const Waif *w) { return bits_below(w, WAIF_MAPPED_PROPS); }

int32_t slot_count(const Waif *w) {
    return mapped_count(w) + std::max(0, table_length(w) - WAIF_MAPPED_PROPS);
}

// The slot of property i, or -1 when i is below 96 and has no stored value.
int32_t slot_of(const Waif *w, int32_t i) {
    if (i >= WAIF_MAPPED_PROPS) return mapped_count(w) + i - WAIF_MAPPED_PROPS;
    return has_bit(w, i) ? bits_below(w, i) : -1;
}

Var *clear_slots(int32_t count) {
    if (count <= 0) return nullptr;
    Var *slots = static_cast<Var *>(mymalloc(count * sizeof(Var), M_WAIF_XTRA));
    std::fill(slots, slots + count, clear);
    return slots;
}

// Takes every stored value out of w, by property index of its table (CLEAR where unset);
// w is left with no values.
std::vector<Var> take_values(Waif *w) {
    int32_t n = table_length(w);
    std::vector<Var> by_index(n, clear);
    int32_t at = 0;
    for (int32_t i = 0; i < n; i++)
        if (i >= WAIF_MAPPED_PROPS || has_bit(w, i)) by_index[i] = w->propvals[at++];
    myfree(w->propvals, M_WAIF_XTRA);
    w->propvals = nullptr;
    std::fill(std::begin(w->map), std::end(w->map), 0);
    return by_index;
}

// Lays by_index (one value per entry of w's table) out as w's stored values; w has none yet.
void place_values(Waif *w, const std::vector<Var> &by_index) {
    int32_t n = table_length(w);
    for (int32_t i = 0; i < std::min(n, WAIF_MAPPED_PROPS); i++)
        if (by_index[i].type != TYPE_CLEAR) set_bit(w, i);
    w->propvals = clear_slots(slot_count(w));
    int32_t at = 0;
    for (int32_t i = 0; i < n; i++)
        if (i >= WAIF_MAPPED_PROPS || by_index[i].type != TYPE_CLEAR) w->propvals[at++] = by_index[i];
}

// ---- class tables ----

WaifPropdefs *class_table(Object *c) {
    if (!c->waif_propdefs) gen_waif_propdefs(c);
    return c->waif_propdefs;
}

// The values laid out by the old table, moved to their places in the new one by a forward
// merge that matches entries by name string (that is, by definition): an entry found at old
// position j takes j's value and the search goes on after j. Values left behind are released.
std::vector<Var> merged(std::vector<Var> old_values, const WaifPropdefs *old_table,
                        const WaifPropdefs *new_table) {
    std::unordered_map<const char *, int32_t> old_index;
    for (int32_t j = 0; j < old_table->length; j++) old_index.emplace(old_table->defs[j].name, j);
    std::vector<Var> values(new_table->length, clear);
    int32_t next_old = 0;
    for (int32_t i = 0; i < new_table->length; i++) {
        auto found = old_index.find(new_table->defs[i].name);
        if (found == old_index.end() || found->second < next_old) continue;
        std::swap(values[i], old_values[found->second]);
        next_old = found->second + 1;
    }
    for (Var v : old_values) free_var(v);
    return values;
}

// Brings w up to date with its class: a class that no longer names an object leaves an empty
// waif of class #-1; a class table that changed re-lays the stored values.
void update_waif_propdefs(Waif *w) {
    Object *c = dbpriv_find_object(w->waif_class);
    if (!c) {
        if (w->waif_class == NOTHING && !w->propdefs) return;
        for (Var v : take_values(w)) free_var(v);
        free_waif_propdefs(w->propdefs);
        w->propdefs = nullptr;
        uncount_in_class(w->waif_class);
        count_in_class(NOTHING);
        w->waif_class = NOTHING;
        return;
    }
    WaifPropdefs *current = class_table(c);
    if (w->propdefs == current) return;
    WaifPropdefs *old_table = w->propdefs;
    std::vector<Var> old_values = take_values(w);
    current->refcount++;
    w->propdefs = current;
    if (old_table)
        place_values(w, merged(std::move(old_values), old_table, current));
    else
        place_values(w, std::vector<Var>(current->length, clear));
    free_waif_propdefs(old_table);
}

Waif *alloc_waif(Objid waif_class, Objid owner) {
    Waif *w = static_cast<Waif *>(mymalloc(sizeof(Waif), M_WAIF));
    *w = Waif{waif_class, owner, nullptr, nullptr, {0, 0, 0}};
    waif_count++;
    count_in_class(waif_class);
    return w;
}

} // namespace

// ---- records ----

Var new_waif(Objid waif_class, Objid owner) {
    Object *c = dbpriv_find_object(waif_class);
    if (!c) panic_vesk("new_waif() called with invalid class");
    Waif *w = alloc_waif(waif_class, owner);
    w->propdefs = class_table(c);
    w->propdefs->refcount++;
    w->propvals = clear_slots(w->propdefs->length - WAIF_MAPPED_PROPS);
    return waif_var(w);
}

void free_waif(Waif *w) {
    uncount_in_class(w->waif_class);
    for (Var v : take_values(w)) free_var(v);
    free_waif_propdefs(w->propdefs);
    destroyed_waifs.erase(w);
    myfree(w, M_WAIF);
    waif_count--;
}

Var dup_waif(Waif *w) {
    update_waif_propdefs(w);
    panic_vesk("can't dup waif yet");
}

Objid waif_class_of(const Waif *w) {
    return w->waif_class;
}

Objid waif_owner_of(const Waif *w) {
    return w->owner;
}

int64_t live_waif_count() { return waif_count; }

int32_t live_waifs_of_class(Objid waif_class) {
    auto it = waif_class_count.find(waif_class);
    return it == waif_class_count.end() ? 0 : it->second;
}

// While waif_bytes sums, the waifs already counted: one met again (a map may hold the very
// waif whose value it is) adds only its record.
// True between waif_before_loading and waif_after_loading: a loaded waif's values wait beside
// it, and its class may not be read yet, so it must not be brought up to date.
static bool loading = false;

int32_t waif_stored_values(Waif *w, const Var **values) {
    if (loading) {
        *values = nullptr;
        return 0;
    }
    update_waif_propdefs(w);
    *values = w->propvals;
    return slot_count(w);
}

// The value runtime walks the stored values with its own work list (no recursion per
// nesting level); a waif met again within one walk counts as its bare record.
int waif_bytes(Waif *w) {
    return value_bytes(waif_var(w)) - 16;
}

int refers_to(Var value, Var waif) {
    std::vector<Var> work{value};
    std::unordered_set<const void *> seen;
    auto push_container = [&](Var v) {
        if (v.type == TYPE_LIST || v.type == TYPE_WAIF) work.push_back(v);
    };
    while (!work.empty()) {
        Var v = work.back();
        work.pop_back();
        if (v.type == TYPE_WAIF && v.v.waif == waif.v.waif) return 1;
        if (!seen.insert(v.v.ptr).second) continue;
        if (v.type == TYPE_LIST) {
            for (Num i = 1; i <= v.v.list[0].v.num; i++) push_container(v.v.list[i]);
        } else if (v.type == TYPE_WAIF) {
            for (int32_t i = 0; i < slot_count(v.v.waif); i++) push_container(v.v.waif->propvals[i]);
        }
    }
    return 0;
}

// ---- destroyed waifs ----

void waif_released(Waif *w) {
    destroyed_waifs.emplace(w, false);
}

size_t destroyed_waif_count() {
    return destroyed_waifs.size();
}

bool waif_awaits_recycle(Waif *w) {
    auto it = destroyed_waifs.find(w);
    return it != destroyed_waifs.end() && !it->second;
}

void sweep_destroyed_waifs(waif_recycle_runner run_recycle) {
    // The verbs make and release waifs, which changes the table: they run from a list taken
    // first, and the frees (which release the waifs' values) from another.
    std::vector<Waif *> to_recycle;
    for (auto &[w, recycled] : destroyed_waifs)
        if (!std::exchange(recycled, true)) to_recycle.push_back(w);
    if (run_recycle)
        for (Waif *w : to_recycle) run_recycle(waif_var(w));
    std::vector<Waif *> unheld;
    for (auto [w, recycled] : destroyed_waifs)
        if (recycled && refcount_of(w) == 0) unheld.push_back(w);
    for (Waif *w : unheld) free_waif(w);
}

void forget_destroyed_waifs() {
    destroyed_waifs.clear();
}

// ---- class tables ----

void gen_waif_propdefs(Object *waif_class) {
    std::vector<Propdef> defs;
    Var ancestors = db_ancestors(obj_var(waif_class->id), true);
    for (Num a = 1; a <= ancestors.v.list[0].v.num; a++) {
        const Object *o = dbpriv_find_object(ancestors.v.list[a].v.obj);
        if (!o) continue;
        for (int32_t i = 0; i < o->propdefs.cur; i++)
            if (o->propdefs.l[i].name[0] == WAIF_PROP_PREFIX)
                defs.push_back(Propdef{str_ref(o->propdefs.l[i].name), o->propdefs.l[i].hash});
    }
    free_var(ancestors);
    WaifPropdefs *table = static_cast<WaifPropdefs *>(mymalloc(sizeof(WaifPropdefs), M_WAIF_XTRA));
    table->refcount = 1;
    table->length = static_cast<int32_t>(defs.size());
    table->defs = nullptr;
    if (!defs.empty()) {
        table->defs = static_cast<Propdef *>(mymalloc(defs.size() * sizeof(Propdef), M_WAIF_XTRA));
        std::copy(defs.begin(), defs.end(), table->defs);
    }
    free_waif_propdefs(waif_class->waif_propdefs);
    waif_class->waif_propdefs = table;
}

void free_waif_propdefs(WaifPropdefs *table) {
    if (!table || --table->refcount > 0) return;
    for (int32_t i = 0; i < table->length; i++) free_str(table->defs[i].name);
    myfree(table->defs, M_WAIF_XTRA);
    myfree(table, M_WAIF_XTRA);
}

void waif_rename_propdef(Object *o, const char *old, const char *new_name) {
    WaifPropdefs *table = o->waif_propdefs;
    if (!table) return;
    if (old[0] != WAIF_PROP_PREFIX || new_name[0] != WAIF_PROP_PREFIX) {
        free_waif_propdefs(table);
        o->waif_propdefs = nullptr;
        return;
    }
    Propdef *entry = std::find_if(table->defs, table->defs + table->length,
                                  [old](const Propdef &d) { return d.name == old; });
    if (entry == table->defs + table->length) panic_vesk("waif_rename_propdef(): missing old propdef?");
    free_str(entry->name);
    entry->name = str_ref(new_name);
    entry->hash = static_cast<int32_t>(str_hash(new_name));
}

// ---- property access ----

namespace {

// The names every waif answers itself, in any case.
enum fixed_property { NOT_FIXED, FIXED_OWNER, FIXED_CLASS, FIXED_WIZARD, FIXED_PROGRAMMER };

fixed_property fixed_property_of(const char *name) {
    static constexpr std::pair<const char *, fixed_property> names[] = {
        {"owner", FIXED_OWNER}, {"class", FIXED_CLASS}, {"wizard", FIXED_WIZARD}, {"programmer", FIXED_PROGRAMMER}};
    for (auto [fixed, which] : names)
        if (ascii_strcasecmp(name, fixed) == 0) return which;
    return NOT_FIXED;
}

int32_t table_index(const WaifPropdefs *table, const char *prefixed) {
    if (!table) return -1;
    int32_t hash = static_cast<int32_t>(str_hash(prefixed));
    for (int32_t i = 0; i < table->length; i++)
        if (table->defs[i].hash == hash && ascii_strcasecmp(table->defs[i].name, prefixed) == 0) return i;
    return -1;
}

struct found_property {
    int32_t index;          // in the waif's table
    db_prop_handle handle;  // the class's slot
    Var class_value;        // the class's effective value, borrowed
};

// Property name of an up-to-date waif: E_INVIND (its class is not valid), E_PROPNF or E_NONE
// with *found filled in. `lost` is the message when the class has no slot for a name its own
// table lists.
error find_property(const Waif *w, const char *name, const char *lost, found_property *found) {
    if (!valid(w->waif_class)) return E_INVIND;
    std::string prefixed = WAIF_PROP_PREFIX + std::string(name);
    found->index = table_index(w->propdefs, prefixed.c_str());
    if (found->index < 0) return E_PROPNF;
    found->handle = db_find_property(obj_var(w->waif_class), prefixed.c_str(), &found->class_value);
    if (!found->handle.ptr) panic_vesk("%s", lost);
    if (db_is_property_built_in(found->handle)) panic_vesk("built-in property beginning with WAIF_PROP_PREFIX?!");
    return E_NONE;
}

// The class slot's flag f, or progr is the property's owner (the waif's owner for a chown
// property) or a wizard.
bool waif_allows(const Waif *w, db_prop_handle h, Objid progr, db_prop_flag f) {
    unsigned flags = db_property_flags(h);
    if (flags & f) return true;
    Objid owner = flags & PROPFLAG_CHOWN ? w->owner : db_property_owner(h);
    return progr == owner || is_wizard(progr);
}

// Stores value (taken over) as property i; a property below 96 without a value gets a slot at
// its packed place.
void store_value(Waif *w, int32_t i, Var value) {
    if (int32_t s = slot_of(w, i); s >= 0) {
        Var old = w->propvals[s];
        w->propvals[s] = value;
        free_var(old);
        return;
    }
    int32_t at = bits_below(w, i), count = slot_count(w);
    Var *slots = static_cast<Var *>(mymalloc((count + 1) * sizeof(Var), M_WAIF_XTRA));
    std::copy(w->propvals, w->propvals + at, slots);
    slots[at] = value;
    std::copy(w->propvals + at, w->propvals + count, slots + at + 1);
    myfree(w->propvals, M_WAIF_XTRA);
    w->propvals = slots;
    set_bit(w, i);
}

} // namespace

enum error waif_get_prop(Waif *w, const char *name, Var *value, Objid progr) {
    update_waif_propdefs(w);
    switch (fixed_property_of(name)) {
    case FIXED_OWNER: *value = obj_var(w->owner); return E_NONE;
    case FIXED_CLASS: *value = obj_var(w->waif_class); return E_NONE;
    case FIXED_WIZARD: case FIXED_PROGRAMMER: *value = int_var(0); return E_NONE;
    case NOT_FIXED: break;
    }
    found_property p;
    if (error e = find_property(w, name, "waif propdef update failed in waif_get_prop", &p); e != E_NONE) return e;
    if (!waif_allows(w, p.handle, progr, PROPFLAG_READ)) return E_PERM;
    int32_t s = slot_of(w, p.index);
    bool stored = s >= 0 && w->propvals[s].type != TYPE_CLEAR;
    *value = var_ref(stored ? w->propvals[s] : p.class_value);
    return E_NONE;
}

enum error waif_put_prop(Waif *w, const char *name, Var value, Objid progr) {
    update_waif_propdefs(w);
    if (fixed_property_of(name) != NOT_FIXED) return E_PERM;
    found_property p;
    if (error e = find_property(w, name, "waif propdef update failed in waif_put_prop", &p); e != E_NONE) return e;
    if (!waif_allows(w, p.handle, progr, PROPFLAG_WRITE)) return E_PERM;
    if (refers_to(value, waif_var(w))) return E_RECMOVE;
    store_value(w, p.index, value);
    return E_NONE;
}

// ---- the database record ----

// The save index of each waif written in this dump, kept beside the waifs so that writing
// changes none of them.
static std::unordered_map<Waif *, int> save_index;

void waif_before_saving() { save_index.clear(); }

void waif_after_saving() {
    if (static_cast<int64_t>(save_index.size()) != waif_count) errlog("WARN: waif_count != n_saved_waifs!\n");
    save_index.clear();
}

// A head that opened a record, until the codec takes it.
static bool writing_opened;
static waif_writing opened_writing;

void write_waif(Var v) {
    writing_opened = false;
    Waif *w = v.v.waif;
    update_waif_propdefs(w);
    auto [entry, first] = save_index.try_emplace(w, static_cast<int>(save_index.size()));
    if (!first) {
        dbio_printf("r %d\n.\n", entry->second);
        return;
    }
    dbio_printf("c %d\n", entry->second);
    dbio_write_objid(w->waif_class);
    dbio_write_objid(w->owner);
    int32_t n = table_length(w);
    dbio_write_num(n);
    opened_writing = {w, n, 0, 0};
    writing_opened = true;
}

bool waif_record_opened(waif_writing *record) {
    if (!writing_opened) return false;
    *record = opened_writing;
    writing_opened = false;
    return true;
}

// Properties below 96 without their bit have no slot; a clear slot from 96 on is not written.
bool write_waif_value(waif_writing *record, Var *value) {
    const Waif *w = record->w;
    for (int32_t i = record->next; i < record->count; i++) {
        if (i < WAIF_MAPPED_PROPS && !has_bit(w, i)) continue;
        Var stored = w->propvals[record->slot++];
        if (i >= WAIF_MAPPED_PROPS && stored.type == TYPE_CLEAR) continue;
        record->next = i + 1;
        dbio_write_num(i);
        *value = stored;
        return true;
    }
    record->next = record->count;
    dbio_write_num(-1);
    dbio_printf(".\n");
    return false;
}

namespace {

// A waif read in this load, with the values the file gave it by property index; they are laid
// out once its class's table is known.
struct loaded_waif {
    Waif *w;
    std::vector<std::pair<int32_t, Var>> values;
};

std::vector<loaded_waif> loaded_waifs;

bool reading_opened;
waif_reading opened_reading;

void release_loaded_values() {
    for (loaded_waif &l : loaded_waifs)
        for (auto &entry : l.values) free_var(entry.second);
    loaded_waifs.clear();
}

Var read_reference(long long index) {
    dbio_read_string(); // the closing line
    if (index >= static_cast<long long>(loaded_waifs.size())) {
        dbio_input_fail("DBIO_READ_VAR: waif ref to unsaved waif! (index %lld, %zu read)\n", index,
                        loaded_waifs.size());
        return zero;
    }
    Waif *w = loaded_waifs[index].w;
    addref(w);
    return waif_var(w);
}

Var read_creation(long long index) {
    if (index != static_cast<long long>(loaded_waifs.size())) {
        dbio_input_fail("DBIO_READ_VAR: WAIF index mismatch (%lld where %zu was due)\n", index,
                        loaded_waifs.size());
        return zero;
    }
    Objid waif_class = dbio_read_objid();
    Objid owner = dbio_read_objid();
    if (dbio_input_failed()) return zero;
    if (loaded_waifs.empty()) loaded_waifs.reserve(256);
    // Registered before its values, which may refer to it (through a map).
    loaded_waifs.push_back({alloc_waif(waif_class, owner), {}});
    Var result = waif_var(loaded_waifs.back().w);
    Num n = dbio_read_num();
    if (!dbio_input_failed() && (n < 0 || n > INT32_MAX))
        dbio_input_fail("DBIO_READ_VAR: Bad waif property count %" PRId64 "\n", n);
    if (dbio_input_failed()) return result;
    opened_reading = {static_cast<size_t>(index), static_cast<int32_t>(n), -1};
    reading_opened = true;
    return result;
}

void read_record_end(const waif_reading *record) {
    if (strcmp(dbio_read_string(), ".") != 0 && !dbio_input_failed())
        dbio_input_fail("DBIO_READ_VAR: Bad end of waif record %zu\n", record->load_index);
}

} // namespace

Var read_waif() {
    reading_opened = false;
    std::string line = dbio_read_string();
    if (dbio_input_failed()) return zero;
    char *end = nullptr;
    long long index = line.size() > 2 && line[1] == ' ' && ascii_isdigit(line[2]) ? strtoll(line.c_str() + 2, &end, 10) : -1;
    bool whole = end && *end == '\0' && index >= 0 && index <= INT32_MAX;
    if (whole && line[0] == 'r') return read_reference(index);
    if (whole && line[0] == 'c') return read_creation(index);
    dbio_input_fail("DBIO_READ_VAR: Bad waif record \"%s\"\n", line.c_str());
    return zero;
}

bool waif_record_opened(waif_reading *record) {
    if (!reading_opened) return false;
    *record = opened_reading;
    reading_opened = false;
    return true;
}

// Indexes lie below the table length and increase; one below 0 ends the values.
bool read_waif_index(waif_reading *record) {
    Num i = dbio_read_num();
    if (dbio_input_failed()) return false;
    if (i < 0) {
        read_record_end(record);
        return false;
    }
    if (i <= record->index || i >= record->count) {
        dbio_input_fail("DBIO_READ_VAR: Bad waif property index %" PRId64 " after %" PRId32 " of %" PRId32 "\n", i,
                        record->index, record->count);
        return false;
    }
    record->index = static_cast<int32_t>(i);
    return true;
}

void read_waif_value(const waif_reading *record, Var value) {
    loaded_waifs[record->load_index].values.emplace_back(record->index, value);
}

void waif_before_loading() {
    release_loaded_values();
    loading = true;
}

// Each loaded waif whose class exists gets the class's table, and its values are laid out by
// index for that table: a file whose count differs from the class's table keeps the values
// the table has room for.
void waif_after_loading() {
    loading = false;
    for (loaded_waif &l : loaded_waifs) {
        Object *c = dbpriv_find_object(l.w->waif_class);
        if (!c) continue;
        WaifPropdefs *table = class_table(c);
        table->refcount++;
        l.w->propdefs = table;
        std::vector<Var> by_index(table->length, clear);
        for (auto &[i, value] : l.values) {
            if (i < table->length)
                std::swap(by_index[i], value);
        }
        place_values(l.w, by_index);
    }
    release_loaded_values();
}

// ---- built-ins ----

static package bf_new_waif(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    Var self = builtin_caller_this();
    if ((self.type != TYPE_OBJ && self.type != TYPE_ANON) || !is_valid(self)) return make_error_pack(E_INVIND);
    if (self.type == TYPE_ANON) return make_error_pack(E_INVARG);
    return make_var_pack(new_waif(self.v.obj, progr));
}

static package bf_waif_stats(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    Var stats = new_map();
    stats = mapinsert(stats, str_dup_var("total"), int_var(waif_count));
    stats = mapinsert(stats, str_dup_var("pending_recycle"), int_var(static_cast<Num>(destroyed_waifs.size())));
    for (auto [waif_class, count] : waif_class_count) stats = mapinsert(stats, obj_var(waif_class), int_var(count));
    return make_var_pack(stats);
}

constexpr bf_spec waif_builtins[] = {
    {"new_waif", 0, 0, bf_new_waif},
    {"waif_stats", 0, 0, bf_waif_stats},
};

void register_waif() { register_builtins(waif_builtins); }
