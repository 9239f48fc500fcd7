// Task queues and the scheduler: the queues of players and connections, the waiting and
// external queues, the choice of the next task, server tasks and task ids; the HTTP reading
// state of a queue; the start times of queued tasks; forked and suspended tasks with the
// per-user limit, and the task section of the database file.
#include "server/tasks.h"

#include <strings.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <type_traits>
#include <utility>
#include <vector>

#include "database/db_file.h"
#include "database/db_io.h"
#include "database/db_objects.h"
#include "database/db_properties.h"
#include "database/db_verbs.h"
#include "database/hooks.h"
#include "database/verbs.h"
#include "database/waif.h"
#include "interpreter/hooks.h"
#include "interpreter/task_hooks.h"
#include "language/decompile.h"
#include "language/eval_env.h"
#include "language/parser.h"
#include "runtime/hooks.h"
#include "runtime/list.h"
#include "runtime/log.h"
#include "runtime/map.h"
#include "runtime/package.h"
#include "runtime/panic.h"
#include "runtime/storage.h"
#include "runtime/streams.h"
#include "runtime/utils.h"
#include "server/match.h"
#include "server/parse_cmd.h"
#include "server/server.h"

namespace {

// The parser is the state's first member, so a callback finds the state from the parser
// and the parser's user data stays free for the queue.
static_assert(std::is_standard_layout_v<http_parsing_state>);
static_assert(offsetof(http_parsing_state, parser) == 0);

http_parsing_state *state_of(http_parser *parser) {
    return reinterpret_cast<http_parsing_state *>(parser);
}

void set_none(Var *v) {
    free_var(*v);
    *v = none;
}

void make_map(Var *v) {
    if (v->type == TYPE_MAP) return;
    free_var(*v);
    *v = new_map();
}

void put(Var *map, const char *key, Var value) {
    make_map(map);
    *map = mapinsert(*map, str_dup_var(key), value);
}

// The read's error entry for a text past the limit, in place of the parser's own.
constexpr char TOO_LARGE_NAME[] = "TOO_LARGE";
constexpr char TOO_LARGE_DESCRIPTION[] = "message part longer than the string limit";

// The longest text a read collects: the string limit, within what a string block can hold.
size_t collected_text_limit() {
    return std::min<size_t>(stream_alloc_maximum - 1, INT32_MAX - 1);
}

// Appends the bytes in binary form to *text (a new STR when it is not one). False, leaving
// *text as it was, when the text would pass the string limit.
bool collect(Var *text, const char *bytes, size_t length) {
    static local_stream collecting; // main thread only, one callback at a time
    Stream *s = collecting.take();
    stream_add_raw_bytes_to_binary(s, bytes, static_cast<int>(length));
    size_t added = static_cast<size_t>(stream_length(s));
    size_t have = text->type == TYPE_STR ? static_cast<size_t>(memo_strlen(text->v.str)) : 0;
    if (have + added > collected_text_limit()) return false;
    if (text->type != TYPE_STR) {
        free_var(*text);
        *text = str_var(str_dup_n(stream_contents(s), added));
        return true;
    }
    char *own = const_cast<char *>(text->v.str);
    if (refcount_of(own) != 1) {
        own = str_dup_n(text->v.str, have);
        free_str(text->v.str);
    }
    text->v.str = str_append_unshared(own, stream_contents(s), added);
    return true;
}

// Moves a completed name and value pair into the headers; a repeated name keeps the last.
void store_pending_header(http_parsing_state *st) {
    if (st->header_value.type != TYPE_STR || st->header_field.type != TYPE_STR) return;
    st->headers = mapinsert(st->headers, st->header_field, st->header_value);
    st->header_field = st->header_value = none;
}

// A callback's answer: 0 goes on; anything else stops the parser with that callback's error.
int collected(bool ok) {
    return ok ? 0 : 1;
}

int on_message_begin(http_parser *p) {
    http_parsing_state *st = state_of(p);
    free_var(st->result);
    st->result = new_map();
    return 0;
}

int on_url(http_parser *p, const char *at, size_t length) {
    return collected(collect(&state_of(p)->uri, at, length));
}

int on_header_field(http_parser *p, const char *at, size_t length) {
    http_parsing_state *st = state_of(p);
    make_map(&st->headers);
    store_pending_header(st);
    return collected(collect(&st->header_field, at, length));
}

int on_header_value(http_parser *p, const char *at, size_t length) {
    return collected(collect(&state_of(p)->header_value, at, length));
}

int on_headers_complete(http_parser *p) {
    http_parsing_state *st = state_of(p);
    make_map(&st->headers);
    store_pending_header(st);
    return 0;
}

int on_body(http_parser *p, const char *at, size_t length) {
    return collected(collect(&state_of(p)->body, at, length));
}

// Pauses the parser once the message is whole, so that bytes after it on the same line
// cannot begin another message over the finished one.
int on_message_complete(http_parser *p) {
    http_parsing_state *st = state_of(p);
    if (p->type == HTTP_RESPONSE)
        put(&st->result, "status", int_var(p->status_code));
    else
        put(&st->result, "method", str_dup_var(http_method_str(static_cast<http_method>(p->method))));
    if (st->uri.type == TYPE_STR) put(&st->result, "uri", var_ref(st->uri));
    if (st->headers.type == TYPE_MAP) put(&st->result, "headers", var_ref(st->headers));
    if (st->body.type == TYPE_STR) put(&st->result, "body", var_ref(st->body));
    st->status = HTTP_STATE_COMPLETE;
    http_parser_pause(p, 1);
    return 0;
}

// The seven callbacks; the status text and chunk boundaries are not collected.
constexpr http_parser_settings settings = {
    .on_message_begin = on_message_begin,
    .on_url = on_url,
    .on_status = nullptr,
    .on_header_field = on_header_field,
    .on_header_value = on_header_value,
    .on_headers_complete = on_headers_complete,
    .on_body = on_body,
    .on_message_complete = on_message_complete,
    .on_chunk_header = nullptr,
    .on_chunk_complete = nullptr,
};

// Feeds the bytes, with the line end the network layer took off a text line restored:
// without it the parser would run one header into the next, and an empty line would read as
// the end of the connection. Answers how many bytes the parser took.
size_t feed(http_parsing_state *st, std::string_view bytes, http_line_kind kind) {
    static std::string input; // main thread only
    input.assign(bytes);
    if (kind == http_line_kind::END_REMOVED) input += "\r\n";
    if (input.empty()) return 0;
    return http_parser_execute(&st->parser, &settings, input.data(), input.size());
}

Var error_entry(const char *name, const char *description) {
    Var entry = new_list(0);
    entry = listappend(entry, str_dup_var(name));
    return listappend(entry, str_dup_var(description));
}

// The callbacks that fail only when a text would pass the string limit.
bool is_collecting_error(http_errno number) {
    for (http_errno e : {HPE_CB_url, HPE_CB_header_field, HPE_CB_header_value, HPE_CB_body})
        if (number == e) return true;
    return false;
}

Var parser_error_entry(http_errno number) {
    if (is_collecting_error(number)) return error_entry(TOO_LARGE_NAME, TOO_LARGE_DESCRIPTION);
    return error_entry(http_errno_name(number), http_errno_description(number));
}

// The most raw bytes of a binary line that one line put back holds. The next read takes one
// message and puts back the rest again, so a long rest is cut into pieces: else each of many
// small messages in one long line would cost the length of the line.
constexpr size_t REST_PIECE_BYTES = 4096;

// What the parser left of the line, in the line's own form: the text of a text line (never
// the line end added to it), or the bytes of a binary line in binary form, in pieces.
std::vector<std::string> unparsed_rest(std::string_view bytes, size_t consumed,
                                       http_line_kind kind) {
    if (consumed >= bytes.size()) return {};
    std::string_view rest = bytes.substr(consumed);
    if (kind == http_line_kind::END_REMOVED) return {std::string(rest)};
    std::vector<std::string> pieces;
    for (size_t at = 0; at < rest.size(); at += REST_PIECE_BYTES) {
        std::string_view piece = rest.substr(at, REST_PIECE_BYTES);
        pieces.emplace_back(raw_bytes_to_binary(piece.data(), static_cast<int>(piece.size())));
    }
    return pieces;
}

http_step_outcome finish(http_parsing_state *st, std::vector<std::string> rest = {}) {
    Var result = var_ref(st->result);
    reset_http_parsing_state(st);
    return {true, result, std::move(rest)};
}

} // namespace

http_parsing_state *new_http_parsing_state() {
    auto *st = static_cast<http_parsing_state *>(mymalloc(sizeof(http_parsing_state), M_TASK));
    http_parser_init(&st->parser, HTTP_REQUEST);
    st->status = HTTP_STATE_RESET;
    st->uri = st->headers = st->header_field = st->header_value = st->body = st->result = none;
    return st;
}

void free_http_parsing_state(http_parsing_state *state) {
    reset_http_parsing_state(state);
    myfree(state, M_TASK);
}

void reset_http_parsing_state(http_parsing_state *state) {
    state->status = HTTP_STATE_RESET;
    for (Var *v : {&state->uri, &state->headers, &state->header_field, &state->header_value,
                   &state->body, &state->result})
        set_none(v);
}

// Whatever an earlier read left (one ended by killing its task) is dropped first.
void start_http_parsing(http_parsing_state *state, http_parser_type type, tqueue *queue) {
    reset_http_parsing_state(state);
    state->status = HTTP_STATE_PARSING;
    http_parser_init(&state->parser, type);
    state->parser.data = queue;
}

// An upgrade is reported with the whole message: the parser marks it at the headers, before
// a body that may follow on later lines.
http_step_outcome http_parse_line(http_parsing_state *state, const char *line,
                                  http_line_kind kind) {
    std::string_view bytes = line;
    if (kind == http_line_kind::ENDS_KEPT) {
        int length;
        const char *raw = binary_to_raw_bytes(line, &length);
        if (!raw) {
            free_var(state->result);
            state->result = zero;
            return finish(state);
        }
        bytes = std::string_view(raw, static_cast<size_t>(length));
    }
    size_t consumed = feed(state, bytes, kind);
    bool complete = state->status == HTTP_STATE_COMPLETE;
    http_errno number = HTTP_PARSER_ERRNO(&state->parser);
    if (number != HPE_OK && !(number == HPE_PAUSED && complete)) {
        put(&state->result, "error", parser_error_entry(number));
        return finish(state);
    }
    if (!complete) return {false, none, {}};
    if (state->parser.upgrade) put(&state->result, "upgrade", int_var(1));
    return finish(state, unparsed_rest(bytes, consumed, kind));
}

// A message whose body runs to the end of the connection is whole now; any other is cut off.
http_step_outcome http_end_of_input(http_parsing_state *state) {
    if (state->status == HTTP_STATE_PARSING)
        http_parser_execute(&state->parser, &settings, "", 0);
    if (state->status == HTTP_STATE_COMPLETE) return finish(state);
    reset_http_parsing_state(state);
    return {false, none, {}};
}

// ---- when a queued task is due ----

task_start task_start_after(double delay) {
    timeval now;
    gettimeofday(&now, nullptr);
    if (!(delay > 0)) return {now.tv_sec, now.tv_usec};
    // Below 2^63, so the whole seconds convert; the sum is then checked in integers.
    if (delay >= 9.2e18) return FAR_FUTURE;
    int64_t whole = static_cast<int64_t>(delay);
    int64_t micro = now.tv_usec + static_cast<int64_t>((delay - static_cast<double>(whole)) * 1e6);
    int64_t carry = micro > 999999 ? 1 : 0;
    if (whole > INT64_MAX - now.tv_sec - carry) return FAR_FUTURE;
    return {now.tv_sec + whole + carry, micro - carry * 1000000};
}

// ==== the queues and the scheduler ====

int32_t current_task_id = -1;
Var current_local = none;

namespace {

task_start real_time_of_day() {
    timeval now;
    gettimeofday(&now, nullptr);
    return {now.tv_sec, now.tv_usec};
}

int64_t real_wall_second() { return static_cast<int64_t>(time(nullptr)); }

db_verb_handle find_handler_verb(Var handler, const char *verb) {
    if (handler.type == TYPE_WAIF) return db_find_callable_verb(obj_var(handler.v.waif->waif_class), verb);
    return db_find_callable_verb(handler, verb);
}

// Active queues in ascending usage, later inserts behind equals; idle queues newest first.
std::list<tqueue *> active_tqueues;
std::list<tqueue *> idle_tqueues;

// Waiting tasks by start; a multimap keeps equal starts in insertion order.
using start_key = std::pair<int64_t, int64_t>;
std::multimap<start_key, task *> waiting_tasks;

// Newest registration first.
std::vector<task_enumerator> external_queues;

// The ids of the waiting and due tasks, for new_task_id.
std::unordered_multiset<int32_t> held_task_ids;

void hold_id(int32_t id) { held_task_ids.insert(id); }
void release_id(int32_t id) {
    auto it = held_task_ids.find(id);
    if (it != held_task_ids.end()) held_task_ids.erase(it);
}

start_key start_of(const task *t) {
    const task_start &s = t->kind == TASK_FORKED ? t->forked.start : t->start;
    return {s.seconds, s.microseconds};
}

int32_t id_of(const task *t) {
    return t->kind == TASK_FORKED ? t->forked.id : t->vm->task_id;
}

Objid owner_of(const task *t) {
    return t->kind == TASK_FORKED ? t->forked.a.progr : progr_of_cur_verb(t->vm);
}

bool is_idle(const tqueue *q) { return q->usage == -1; }

bool reading(const tqueue *q) { return (q->flags & TQ_READING) != 0; }

// A reader whose connection has gone with all its input read: woken on the queue's next turn.
bool reader_left_without_input(const tqueue *q) {
    return reading(q) && !q->connected && !has_input(q);
}

// Inserts q into the active list before the first queue used more than it.
void insert_active(tqueue *q) {
    auto at = std::find_if(active_tqueues.begin(), active_tqueues.end(),
                           [q](const tqueue *other) { return other->usage > q->usage; });
    q->place = active_tqueues.insert(at, q);
}

tqueue *make_tqueue(Objid player) {
    tqueue *q = new tqueue{};
    q->player = player;
    q->handler = SYSTEM_OBJECT;
    q->usage = -1;
    q->front_order = -1;
    q->program_object = NOTHING;
    q->flags = ALL_ICMD_FLAGS;
    q->flush_command = default_flush_command();
    idle_tqueues.push_front(q);
    q->place = idle_tqueues.begin();
    return q;
}

void free_str_if(const char *s) {
    if (s) free_str(s);
}

// A queue that is idle, disconnected and without work goes, with all it keeps.
bool is_dead(const tqueue *q) {
    return !q->connected && !has_input(q) && q->num_bg_tasks == 0;
}

void destroy_tqueue(tqueue *q) {
    free_str_if(q->output_prefix);
    free_str_if(q->output_suffix);
    free_str_if(q->flush_command);
    free_str_if(q->program_verb);
    if (q->program_stream) free_stream(q->program_stream);
    if (reading(q) && q->reading_vm) free_vm(q->reading_vm, true);
    if (q->parsing_state) free_http_parsing_state(q->parsing_state);
    delete q;
}

void free_dead_queues() {
    for (auto it = idle_tqueues.begin(); it != idle_tqueues.end();) {
        tqueue *q = *it;
        if (!is_dead(q)) {
            ++it;
            continue;
        }
        it = idle_tqueues.erase(it);
        destroy_tqueue(q);
    }
}

// The front line of a FIFO, or null.
task *front(const std::deque<task *> &fifo) { return fifo.empty() ? nullptr : fifo.front(); }

// The FIFO whose front line is the earliest of all, or null when there is no input.
std::deque<task *> *earliest_fifo(tqueue *q) {
    task *in = front(q->inband_input), *oob = front(q->oob_input);
    if (!in && !oob) return nullptr;
    if (!oob || (in && in->order < oob->order)) return &q->inband_input;
    return &q->oob_input;
}

std::deque<task *> *fifo_for(tqueue *q, dequeue_how how) {
    if (q->flags & TQ_DISABLE_OOB) return how == DQ_OOB ? nullptr : earliest_fifo(q);
    switch (how) {
    case DQ_OOB:
        return q->oob_input.empty() ? nullptr : &q->oob_input;
    case DQ_INBAND:
        return q->inband_input.empty() ? nullptr : &q->inband_input;
    default:
        return earliest_fifo(q);
    }
}

constexpr int32_t INPUT_RESUME_LIMIT = 32768;
constexpr int QUOTE_PREFIX_LENGTH = 3;

// Kinds of input a dequeued line may have, normalised as the dispatcher expects them.
void normalise_kind(const tqueue *q, task *t) {
    bool oob_off = (q->flags & TQ_DISABLE_OOB) != 0;
    if (t->kind == TASK_OOB && oob_off) t->kind = TASK_INBAND;
    if (t->kind != TASK_QUOTED) return;
    if (!oob_off) {
        const char *old = t->line.v.str;
        t->line = str_var(str_dup(old + QUOTE_PREFIX_LENGTH));
        free_str(old);
    }
    t->kind = TASK_INBAND;
}

// The running task is now id with local (a reference passed in).
void make_current(int32_t id, Var local) {
    free_var(current_local);
    current_task_id = id;
    current_local = local;
}

void start_fresh_task() { make_current(new_task_id(), new_map()); }

// The reader of q becomes the running task and goes on with value (borrowed).
void resume_reader(tqueue *q, Var value) {
    vmstruct *vm = q->reading_vm;
    q->reading_vm = nullptr;
    q->flags &= static_cast<uint16_t>(~(TQ_READING | TQ_PARSING));
    make_current(vm->task_id, var_ref(vm->local));
    scheduler.resume(vm, value);
    reset_current_task();
}

void run_out_of_band(tqueue *q, task *t) {
    Var words = parse_into_wordlist(t->line.v.str);
    start_fresh_task();
    Var handler = obj_var(q->handler);
    if (db_verb_handle h = find_handler_verb(handler, "do_out_of_band_command"))
        scheduler.run_verb(handler, "do_out_of_band_command", words, h, q->player, t->line.v.str,
                           nullptr, true);
    else
        free_var(words);
    reset_current_task();
}

void http_step(tqueue *q, task *t) {
    http_line_kind kind =
        t->kind == TASK_BINARY ? http_line_kind::ENDS_KEPT : http_line_kind::END_REMOVED;
    http_step_outcome step = http_parse_line(q->parsing_state, t->line.v.str, kind);
    if (!step.finished) return;
    // What followed the message is the next input, for another read or the command loop.
    for (auto piece = step.rest.rbegin(); piece != step.rest.rend(); ++piece)
        append_input_task(q, str_dup_var(piece->c_str()), t->kind, true);
    resume_reader(q, step.result);
    free_var(step.result);
}

// The connection is gone and its input used up: an HTTP reader whose message ends with the
// connection gets it, any other reader E_INVARG.
void end_reading(tqueue *q) {
    http_step_outcome step{false, none, {}};
    if (q->parsing_state) {
        if (q->flags & TQ_PARSING)
            step = http_end_of_input(q->parsing_state);
        else
            reset_http_parsing_state(q->parsing_state);
    }
    resume_reader(q, step.finished ? step.result : err_var(E_INVARG));
    free_var(step.result);
}

void run_forked(task *t) {
    forked_task &f = t->forked;
    make_current(f.id, new_map());
    scheduler.run_forked(f.program, f.rt_env, f.a, f.fork_vector);
    reset_current_task();
}

void run_suspended(task *t) {
    make_current(t->vm->task_id, var_ref(t->vm->local));
    scheduler.resume(t->vm, t->value);
    free_var(t->value);
    reset_current_task();
}

// Runs the task taken from q; the record is released here. False when a command line held no
// command, so that the queue's next line may be taken at once.
bool run_task(tqueue *q, task *t) {
    bool ran = true;
    switch (t->kind) {
    case TASK_OOB:
        run_out_of_band(q, t);
        break;
    case TASK_INBAND:
    case TASK_BINARY:
        if (reading(q) && (q->flags & TQ_PARSING))
            http_step(q, t);
        else if (reading(q))
            resume_reader(q, t->line);
        else {
            // A line before login may carry a password.
            add_command_to_history(q->player, q->player < 0 ? "<login line>" : t->line.v.str);
            ran = (q->player < 0 ? scheduler.login : scheduler.command)(q, t->line.v.str) != 0;
        }
        break;
    case TASK_FORKED:
        run_forked(t);
        break;
    case TASK_SUSPENDED:
        run_suspended(t);
        break;
    default:
        panic_vesk("Unexpected task kind in run_ready_tasks()");
    }
    free_task(t, false);
    return ran;
}

// Moves the tasks whose start has come to their owners' background lists.
void move_due_tasks(task_start now) {
    start_key now_key{now.seconds, now.microseconds};
    while (!waiting_tasks.empty() && waiting_tasks.begin()->first <= now_key) {
        task *t = waiting_tasks.begin()->second;
        waiting_tasks.erase(waiting_tasks.begin());
        tqueue *q = find_tqueue(owner_of(t), true);
        activate_tqueue(q);
        q->background.push_back(t);
    }
}

// Puts q, which heads the active list, idle.
void make_idle(tqueue *q) {
    active_tqueues.erase(q->place);
    q->usage = -1;
    idle_tqueues.push_front(q);
    q->place = idle_tqueues.begin();
}

// Charges q, which heads the active list, the seconds since mark and puts it behind equals.
void charge(tqueue *q, int64_t mark) {
    active_tqueues.erase(q->place);
    // A clock set back charges nothing; the count stops at its largest value.
    int64_t spent = std::clamp<int64_t>(scheduler.wall_second() - mark, 0, INT32_MAX);
    q->usage = static_cast<int32_t>(std::min<int64_t>(int64_t{q->usage} + spent, INT32_MAX));
    insert_active(q);
}

// The next task of q to run, or null when q has nothing that may run now.
task *next_task_of(tqueue *q) {
    bool held = (q->flags & TQ_HOLD_INPUT) && !reading(q);
    if (task *t = dequeue_input_task(q, held ? DQ_OOB : DQ_FIRST)) return t;
    if (q->background.empty()) return nullptr;
    task *t = q->background.front();
    q->background.pop_front();
    q->num_bg_tasks--;
    return t;
}

// Runs at most one task of the active queues; the queue that ran is charged.
void run_one_task(int64_t mark) {
    while (!active_tqueues.empty()) {
        tqueue *q = active_tqueues.front();
        if (reader_left_without_input(q)) {
            end_reading(q);
            charge(q, mark);
            return;
        }
        task *t;
        bool ran = false;
        while (!ran && (t = next_task_of(q))) ran = run_task(q, t);
        if (ran) {
            charge(q, mark);
            return;
        }
        make_idle(q);
    }
}

} // namespace

const char *default_flush_command() {
    const char *s = server_string_option("default_flush_command", ".flush");
    return s && *s ? str_dup(s) : nullptr;
}

tqueue *find_tqueue(Objid player, bool create) {
    if (player != NOTHING)
        for (std::list<tqueue *> *list : {&active_tqueues, &idle_tqueues})
            for (tqueue *q : *list)
                if (q->player == player) return q;
    return create ? make_tqueue(player) : nullptr;
}

tqueue *new_task_queue(Objid player, Objid handler) {
    tqueue *q = find_tqueue(player, true);
    q->connected = true;
    q->handler = handler;
    return q;
}

void free_task_queue(tqueue *q) {
    q->connected = false;
    if (reading(q) && is_idle(q)) activate_tqueue(q);
}

void task_suspend_input(tqueue *q) {
    if (!q->connected || q->input_suspended) return;
    server_suspend_input(q->player);
    q->input_suspended = true;
}

void activate_tqueue(tqueue *q) {
    if (!is_idle(q)) return;
    q->usage = active_tqueues.empty() ? 0 : active_tqueues.front()->usage;
    idle_tqueues.erase(q->place);
    insert_active(q);
}

void move_background_tasks(tqueue *from, tqueue *to) {
    to->num_bg_tasks += from->num_bg_tasks;
    from->num_bg_tasks = 0;
    if (from->background.empty()) return;
    to->background.insert(to->background.end(), from->background.begin(), from->background.end());
    from->background.clear();
    activate_tqueue(to);
}

bool has_input(const tqueue *q) { return !q->inband_input.empty() || !q->oob_input.empty(); }

void append_input_task(tqueue *q, Var line, task_kind kind, bool at_front) {
    task *t = new_input_task_record(line, kind);
    std::deque<task *> &fifo = kind == TASK_OOB ? q->oob_input : q->inband_input;
    if (at_front) {
        t->order = q->front_order--;
        fifo.push_front(t);
    } else {
        t->order = q->next_order++;
        fifo.push_back(t);
    }
    q->total_input_length = static_cast<int32_t>(
        std::min<int64_t>(int64_t{q->total_input_length} + t->length, INT32_MAX));
}

task *dequeue_input_task(tqueue *q, dequeue_how how) {
    std::deque<task *> *fifo = fifo_for(q, how);
    if (!fifo) return nullptr;
    task *t = fifo->front();
    fifo->pop_front();
    q->total_input_length -= t->length;
    if (q->input_suspended && q->connected && q->total_input_length < INPUT_RESUME_LIMIT &&
        input_lines_allow_reading(q)) {
        server_resume_input(q->player);
        q->input_suspended = false;
    }
    normalise_kind(q, t);
    return t;
}

task *new_input_task_record(Var line, task_kind kind) {
    task *t = new task{};
    t->kind = kind;
    t->line = line;
    t->length = memo_strlen(line.v.str);
    return t;
}

task *new_forked_task_record(const forked_task &f) {
    task *t = new task{};
    t->kind = TASK_FORKED;
    t->forked = f;
    return t;
}

task *new_suspended_task_record(vmstruct *vm, task_start start, Var value) {
    task *t = new task{};
    t->kind = TASK_SUSPENDED;
    t->vm = vm;
    t->start = start;
    t->value = value;
    return t;
}

void free_task(task *t, bool free_all) {
    if (t->held_id) release_id(t->held_id);
    switch (t->kind) {
    case TASK_INBAND:
    case TASK_OOB:
    case TASK_QUOTED:
    case TASK_BINARY:
        free_var(t->line);
        break;
    case TASK_FORKED:
        // The frame copy holds this and the verb location as well as the names.
        if (free_all) {
            free_rt_env(t->forked.rt_env, t->forked.program->num_var_names);
            free_var(t->forked.a.this_value);
            free_var(t->forked.a.verb_location);
            free_str(t->forked.a.verb);
            free_str(t->forked.a.fullverb);
        }
        free_program(t->forked.program);
        break;
    case TASK_SUSPENDED:
        if (free_all) {
            free_vm(t->vm, true);
            free_var(t->value);
        }
        break;
    default:
        panic_vesk("Unknown task kind in free_task()");
    }
    delete t;
}

void enqueue_waiting(task *t) {
    tqueue *q = find_tqueue(owner_of(t), true);
    q->num_bg_tasks++;
    t->held_id = id_of(t);
    hold_id(t->held_id);
    waiting_tasks.emplace(start_of(t), t);
}

void run_ready_tasks() {
    move_due_tasks(scheduler.time_of_day());
    run_one_task(scheduler.wall_second());
    free_dead_queues();
}

// At shutdown the queue that ran last may still be on the active list, though it has nothing
// left to do: it goes with the idle ones.
void free_closed_task_queues() {
    for (auto it = active_tqueues.begin(); it != active_tqueues.end();) {
        tqueue *q = *it++;
        if (is_dead(q)) make_idle(q);
    }
    free_dead_queues();
}

unsigned next_task_start() {
    for (const tqueue *q : active_tqueues)
        if (has_input(q) || !q->background.empty() || reader_left_without_input(q)) return 0;
    if (waiting_tasks.empty()) return ~0u;
    start_key start = waiting_tasks.begin()->first;
    task_start now = scheduler.time_of_day();
    if (start <= start_key{now.seconds, now.microseconds}) return 0;
    int64_t micro = start.second - now.microseconds;
    // The start is later, so the true difference of seconds is not negative; it is taken in
    // unsigned arithmetic because the far future lies past any signed difference.
    uint64_t seconds = static_cast<uint64_t>(start.first) - static_cast<uint64_t>(now.seconds);
    if (micro < 0) {
        micro += 1000000;
        seconds--;
    }
    return static_cast<unsigned>(std::min<uint64_t>(seconds, 9) * 1000000 + static_cast<uint64_t>(micro));
}

void register_task_queue(task_enumerator enumerator) {
    external_queues.insert(external_queues.begin(), enumerator);
}

task_enum_action for_each_external_task(task_closure closure, void *data) {
    for (task_enumerator enumerate : external_queues)
        if (task_enum_action action = enumerate(closure, data); action != TEA_CONTINUE)
            return action;
    return TEA_CONTINUE;
}

int32_t new_task_id() {
    auto reader_has = [](int32_t id) {
        for (std::list<tqueue *> *list : {&active_tqueues, &idle_tqueues})
            for (const tqueue *q : *list)
                if (reading(q) && q->reading_vm && q->reading_vm->task_id == id) return true;
        return false;
    };
    auto external_has = [](int32_t id) {
        auto same_id = [](vmstruct *vm, const char *, void *data) {
            return vm->task_id == *static_cast<int32_t *>(data) ? TEA_STOP : TEA_CONTINUE;
        };
        return for_each_external_task(same_id, &id) == TEA_STOP;
    };
    for (;;) {
        auto id = static_cast<int32_t>(lrand48());
        if (id != 0 && id != current_task_id && held_task_ids.count(id) == 0 &&
            !reader_has(id) && !external_has(id))
            return id;
    }
}

outcome run_server_task_setting_id(Objid player, Var handler, const char *verb, Var args,
                                   const char *argstr, Var *result, int32_t *task_id) {
    start_fresh_task();
    if (task_id) *task_id = current_task_id;
    db_verb_handle h = find_handler_verb(handler, verb);
    if (!h) {
        free_var(args);
        if (result) *result = zero;
        return OUTCOME_FINISHED;
    }
    return scheduler.run_verb(handler, verb, args, h, player, argstr, result, true);
}

outcome run_server_task(Objid player, Var handler, const char *verb, Var args, const char *argstr,
                        Var *result) {
    outcome o = run_server_task_setting_id(player, handler, verb, args, argstr, result, nullptr);
    reset_current_task();
    return o;
}

outcome run_server_program_task(Var this_value, const char *verb, Var args, Var verb_location,
                                const char *fullverb, Program *program, Objid progr, int debug,
                                Objid player, const char *argstr, Var *result) {
    start_fresh_task();
    outcome o = do_server_program_task(this_value, verb, args, verb_location, fullverb, program,
                                       progr, debug, player, argstr, result, true);
    reset_current_task();
    return o;
}

void reset_current_task() { make_current(-1, none); }

int32_t last_input_task_id(Objid player) {
    tqueue *q = find_tqueue(player, false);
    return q ? q->last_input_task_id : 0;
}

const scheduler_services default_scheduler_services = {
    real_time_of_day, real_wall_second, do_forked_task, resume_from_previous_vm,
    do_server_verb_task, do_login_task, do_command_task,
};
scheduler_services scheduler = default_scheduler_services;

void clear_task_queues() {
    for (auto &[start, t] : waiting_tasks) free_task(t, true);
    waiting_tasks.clear();
    for (std::list<tqueue *> *list : {&active_tqueues, &idle_tqueues}) {
        for (tqueue *q : *list) {
            for (std::deque<task *> *fifo : {&q->inband_input, &q->oob_input, &q->background})
                for (task *t : *fifo) free_task(t, true);
            destroy_tqueue(q);
        }
        list->clear();
    }
    held_task_ids.clear();
    external_queues.clear();
    reset_current_task();
}

std::vector<const tqueue *> active_tqueues_in_order() {
    return {active_tqueues.begin(), active_tqueues.end()};
}

std::vector<const tqueue *> idle_tqueues_in_order() {
    return {idle_tqueues.begin(), idle_tqueues.end()};
}

command_words words_of_command(const Parsed_Command *pc) {
    return {pc->verb,    pc->argstr, pc->args, pc->dobjstr,
            pc->dobj,    pc->prepstr, pc->iobjstr, pc->iobj};
}

// ==== forked and suspended tasks ====

int check_user_task_limit(Objid user) {
    int64_t limit = server_int_option("queued_task_limit", -1);
    if (valid(user)) {
        Var value = none;
        db_prop_handle h = db_find_property(obj_var(user), "queued_task_limit", &value);
        // Only the low 32 bits count, as a signed number.
        if (h.ptr && value.type == TYPE_INT) {
            auto low = static_cast<int32_t>(static_cast<uint32_t>(value.v.num));
            if (low >= 0) limit = low;
        }
    }
    if (limit < 0) return 1;
    const tqueue *q = find_tqueue(user, false);
    return (q ? q->num_bg_tasks : 0) < limit ? 1 : 0;
}

// a is the running frame: its variable receives the id before the copy, so both see it.
error enqueue_forked_task2(activation a, int fork_vector, double delay, int var_index) {
    if (!check_user_task_limit(a.progr)) return E_QUOTA;
    int32_t id = new_task_id();
    if (var_index >= 0) {
        free_var(a.rt_env[var_index]);
        a.rt_env[var_index] = int_var(id);
    }
    activation copy = copy_top_frame_for_fork();
    copy.threaded = true;
    forked_task f{id, copy.prog, copy, copy.rt_env, fork_vector, task_start_after(delay)};
    enqueue_waiting(new_forked_task_record(f));
    return E_NONE;
}

error enqueue_suspended_task(vmstruct *vm, const double *seconds) {
    task_start start = seconds ? task_start_after(*seconds) : FAR_FUTURE;
    if (!check_user_task_limit(progr_of_cur_verb(vm))) return E_QUOTA;
    enqueue_waiting(new_suspended_task_record(vm, start, zero));
    return E_NONE;
}

void resume_task(vmstruct *vm, Var value) {
    activate_tqueue(find_tqueue(progr_of_cur_verb(vm), true));
    enqueue_waiting(new_suspended_task_record(vm, {0, 0}, value));
}

namespace {

vmstruct *suspended_with_id(const task *t, int32_t id) {
    return t->kind == TASK_SUSPENDED && t->vm->task_id == id ? t->vm : nullptr;
}

vmstruct *reader_with_id(const tqueue *q, int32_t id) {
    return reading(q) && q->reading_vm && q->reading_vm->task_id == id ? q->reading_vm : nullptr;
}

struct external_search {
    int32_t id;
    vmstruct *found;
};

task_enum_action stop_at_id(vmstruct *vm, const char *, void *data) {
    auto *search = static_cast<external_search *>(data);
    if (vm->task_id != search->id) return TEA_CONTINUE;
    search->found = vm;
    return TEA_STOP;
}

} // namespace

vmstruct *find_suspended_task(int32_t id) {
    for (const auto &entry : waiting_tasks)
        if (vmstruct *vm = suspended_with_id(entry.second, id)) return vm;
    for (const tqueue *q : idle_tqueues)
        if (vmstruct *vm = reader_with_id(q, id)) return vm;
    for (const tqueue *q : active_tqueues) {
        if (vmstruct *vm = reader_with_id(q, id)) return vm;
        for (const task *t : q->background)
            if (vmstruct *vm = suspended_with_id(t, id)) return vm;
    }
    external_search search{id, nullptr};
    if (for_each_external_task(stop_at_id, &search) == TEA_KILL)
        panic_vesk("Can't happen in FIND_SUSPENDED_TASK!");
    return search.found;
}

std::vector<task *> take_waiting_tasks() {
    std::vector<task *> taken;
    for (auto &entry : waiting_tasks) {
        task *t = entry.second;
        if (tqueue *q = find_tqueue(owner_of(t), false)) q->num_bg_tasks--;
        release_id(t->held_id);
        t->held_id = 0;
        taken.push_back(t);
    }
    waiting_tasks.clear();
    free_dead_queues();
    return taken;
}

void discard_waiting_tasks() {
    for (task *t : take_waiting_tasks()) free_task(t, true);
}

// ---- reading tasks ----

namespace {

// The queue that player's task may read from: it exists, has no reader yet, and is
// connected or still holds input; else null.
tqueue *queue_to_read(Objid player) {
    tqueue *q = find_tqueue(player, false);
    if (!q || reading(q) || (!q->connected && !has_input(q))) return nullptr;
    return q;
}

// Parks vm as q's reader; input already waiting runs it on the queue's next turn.
void park_reader(tqueue *q, vmstruct *vm, uint16_t flags) {
    q->flags = static_cast<uint16_t>((q->flags & ~TQ_PARSING) | flags);
    q->reading_vm = vm;
    if (has_input(q)) activate_tqueue(q);
}

error make_parsing_task(vmstruct *vm, void *data, http_parser_type type) {
    tqueue *q = queue_to_read(*static_cast<const Objid *>(data));
    if (!q) return E_INVARG;
    if (!q->parsing_state) q->parsing_state = new_http_parsing_state();
    start_http_parsing(q->parsing_state, type, q);
    park_reader(q, vm, TQ_READING | TQ_PARSING);
    return E_NONE;
}

} // namespace

error make_reading_task(vmstruct *vm, void *data) {
    tqueue *q = queue_to_read(*static_cast<const Objid *>(data));
    if (!q) return E_INVARG;
    park_reader(q, vm, TQ_READING);
    return E_NONE;
}

error make_parsing_http_request_task(vmstruct *vm, void *data) {
    return make_parsing_task(vm, data, HTTP_REQUEST);
}

error make_parsing_http_response_task(vmstruct *vm, void *data) {
    return make_parsing_task(vm, data, HTTP_RESPONSE);
}

Var read_input_now(Objid player) {
    tqueue *q = find_tqueue(player, false);
    if (!q || (!q->connected && !has_input(q))) return err_var(E_INVARG);
    task *t = dequeue_input_task(q, DQ_INBAND);
    if (!t) return zero;
    Var line = t->line;
    t->line = none;
    free_task(t, false);
    return line;
}

// ==== the task section of the database file ====

namespace {

// Whole seconds, a start past the half second counting as the next one.
int64_t rounded_seconds(task_start s) {
    return s.microseconds > 500000 && s.seconds < INT64_MAX ? s.seconds + 1 : s.seconds;
}

// The forked and the suspended tasks in file order: the waiting ones, then the due ones of
// each active queue.
std::vector<const task *> saved_tasks(task_kind kind) {
    std::vector<const task *> found;
    for (const auto &entry : waiting_tasks)
        if (entry.second->kind == kind) found.push_back(entry.second);
    for (const tqueue *q : active_tqueues)
        for (const task *t : q->background)
            if (t->kind == kind) found.push_back(t);
    return found;
}

void write_forked(const forked_task &f) {
    dbio_printf("0 %d %" PRId64 " %d\n", find_line_number(f.program, f.fork_vector, 0),
                rounded_seconds(f.start), f.id);
    write_activ_as_pi(f.a);
    write_rt_env(f.program->var_names, f.rt_env, f.program->num_var_names);
    dbio_write_forked_program(f.program, f.fork_vector);
}

void write_suspended(const task *t) {
    dbio_printf("%" PRId64 " %d ", rounded_seconds(t->start), t->vm->task_id);
    dbio_write_var(t->value);
    write_vm(t->vm);
}

struct interrupted {
    const vmstruct *vm;
    std::string status;
};

task_enum_action note_interrupted(vmstruct *vm, const char *status, void *data) {
    static_cast<std::vector<interrupted> *>(data)->push_back({vm, status ? status : ""});
    return TEA_CONTINUE;
}

// The externally kept tasks, then every reader: of the idle queues, and of the active ones,
// whose pending input cannot be saved.
std::vector<interrupted> interrupted_tasks() {
    std::vector<interrupted> found;
    for_each_external_task(note_interrupted, &found);
    for (const std::list<tqueue *> *list : {&idle_tqueues, &active_tqueues})
        for (const tqueue *q : *list)
            if (reading(q) && q->reading_vm)
                found.push_back({q->reading_vm, "interrupted reading task"});
    return found;
}

} // namespace

void write_task_queue() {
    dbio_printf("0 clocks\n");
    std::vector<const task *> forked = saved_tasks(TASK_FORKED);
    dbio_printf("%d queued tasks\n", static_cast<int>(forked.size()));
    for (const task *t : forked) write_forked(t->forked);
    std::vector<const task *> suspended = saved_tasks(TASK_SUSPENDED);
    dbio_printf("%d suspended tasks\n", static_cast<int>(suspended.size()));
    for (const task *t : suspended) write_suspended(t);
    std::vector<interrupted> rest = interrupted_tasks();
    dbio_printf("%d interrupted tasks\n", static_cast<int>(rest.size()));
    for (const interrupted &i : rest) {
        dbio_printf("%d ", i.vm->task_id);
        dbio_write_string(i.status.c_str());
        write_vm(i.vm);
    }
}

namespace {

// A count line "N<tail>": N from 0 to what the rest of the input could hold.
bool read_count_line(const char *tail, int *count) {
    const char *line = dbio_read_string();
    if (dbio_input_failed()) return false;
    char *end;
    errno = 0;
    long long n = strtoll(line, &end, 10);
    if (errno || end == line || strcmp(end, tail) != 0 || n < 0 || n > dbio_input_remaining() ||
        n > INT32_MAX)
        return false;
    *count = static_cast<int>(n);
    return true;
}

// A signed decimal right at the input position, of any width up to 64 bits.
bool scan_number(int64_t *n) {
    char digits[24];
    if (dbio_scanf("%23[-0123456789]", digits) != 1) return false;
    char *end;
    errno = 0;
    long long v = strtoll(digits, &end, 10);
    if (errno || end == digits || *end) return false;
    *n = v;
    return true;
}

int scan_char() {
    char c;
    return dbio_scanf("%c", &c) == 1 ? static_cast<unsigned char>(c) : EOF;
}

// count numbers separated by single spaces; the character after the last goes to *after.
bool scan_numbers(int64_t *numbers, int count, int *after) {
    for (int i = 0; i < count; i++) {
        if (!scan_number(&numbers[i])) return false;
        *after = scan_char();
        if (i + 1 < count && *after != ' ') return false;
    }
    return true;
}

bool is_task_id(int64_t n) { return n > 0 && n <= INT32_MAX; }

bool read_clocks() {
    int count;
    if (!read_count_line(" clocks", &count)) {
        errlog("READ_TASK_QUEUE: Bad clock count.\n");
        return false;
    }
    for (int left = count; left > 0; left--) {
        int64_t ignored[3];
        int after;
        if (!scan_numbers(ignored, 3, &after) || after != '\n') {
            errlog("READ_TASK_QUEUE: Bad clock; count = %d\n", left);
            return false;
        }
    }
    return true;
}

const char *forked_task_label(void *) { return "forked task"; }

void free_names_and_values(const char **names, Var *values, unsigned count) {
    for (unsigned i = 0; i < count; i++) free_str(names[i]);
    myfree(names, M_NAMES);
    free_rt_env(values, count);
}

void free_activ_context(activation *a) {
    free_var(a->this_value);
    free_var(a->verb_location);
    free_str(a->verb);
    free_str(a->fullverb);
}

// One forked task record; false after logging why (left is the count in the message).
bool read_forked(int left) {
    int64_t n[4];
    int after;
    if (!scan_numbers(n, 4, &after) || after != '\n' || n[1] < 0 || n[1] > INT32_MAX ||
        !is_task_id(n[3])) {
        errlog("READ_TASK_QUEUE: Bad numbers, count = %d.\n", left);
        return false;
    }
    activation a{};
    if (!read_activ_as_pi(&a)) {
        errlog("READ_TASK_QUEUE: Bad activation, count = %d.\n", left);
        return false;
    }
    const char **names;
    Var *values;
    unsigned count;
    if (!read_rt_env(&names, &values, &count)) {
        free_activ_context(&a);
        errlog("READ_TASK_QUEUE: Bad env, count = %d.\n", left);
        return false;
    }
    Program *prog = dbio_read_program(dbio_input_version, forked_task_label, nullptr);
    if (!prog) {
        free_names_and_values(names, values, count);
        free_activ_context(&a);
        errlog("READ_TASK_QUEUE: Bad program, count = %d.\n", left);
        return false;
    }
    a.rt_env = reorder_rt_env(values, names, count, prog);
    a.prog = prog;
    prog->first_line = static_cast<uint32_t>(n[1]);
    forked_task f{static_cast<int32_t>(n[3]), prog, a, a.rt_env, -1, {n[2], 0}};
    enqueue_waiting(new_forked_task_record(f));
    return true;
}

bool read_forked_tasks() {
    int count;
    if (!read_count_line(" queued tasks", &count)) {
        errlog("READ_TASK_QUEUE: Bad task count.\n");
        return false;
    }
    for (int left = count; left > 0; left--)
        if (!read_forked(left)) return false;
    return true;
}

// Older files end the header line there: the task then resumes with 0.
bool read_suspended(int left) {
    int64_t n[2];
    int after;
    if (!scan_numbers(n, 2, &after) || !is_task_id(n[1])) {
        errlog("READ_TASK_QUEUE: Bad suspended task header, count = %d\n", left);
        return false;
    }
    if (after != ' ' && after != '\n') {
        errlog("READ_TASK_QUEUE: Bad suspended task value, count = %d\n", left);
        return false;
    }
    Var value = after == ' ' ? dbio_read_var() : zero;
    if (dbio_input_failed()) {
        free_var(value);
        errlog("READ_TASK_QUEUE: Bad suspended task value, count = %d\n", left);
        return false;
    }
    vmstruct *vm = read_vm(static_cast<int>(n[1]));
    if (!vm) {
        free_var(value);
        errlog("READ_TASK_QUEUE: Bad suspended task vm, count = %d\n", left);
        return false;
    }
    enqueue_waiting(new_suspended_task_record(vm, {n[0], 0}, value));
    return true;
}

bool read_suspended_tasks() {
    int count;
    if (!read_count_line(" suspended tasks", &count)) {
        errlog("READ_TASK_QUEUE: Bad suspended task count.\n");
        return false;
    }
    for (int left = count; left > 0; left--)
        if (!read_suspended(left)) return false;
    return true;
}

// Each is woken at once with E_INTRPT: what it waited for is gone with the old process.
bool read_interrupted(int left) {
    int64_t id;
    int after;
    if (!scan_numbers(&id, 1, &after) || after != ' ' || !is_task_id(id)) {
        errlog("READ_TASK_QUEUE: Bad interrupted task header, count = %d\n", left);
        return false;
    }
    dbio_read_string();
    if (dbio_input_failed()) {
        errlog("READ_TASK_QUEUE: Bad interrupted task status, count = %d\n", left);
        return false;
    }
    vmstruct *vm = read_vm(static_cast<int>(id));
    if (!vm) {
        errlog("READ_TASK_QUEUE: Bad interrupted task vm, count = %d\n", left);
        return false;
    }
    enqueue_waiting(new_suspended_task_record(vm, {0, 0}, err_var(E_INTRPT)));
    return true;
}

bool read_interrupted_tasks() {
    int count;
    if (!read_count_line(" interrupted tasks", &count)) {
        errlog("READ_TASK_QUEUE: Bad interrupted task count.\n");
        return false;
    }
    for (int left = count; left > 0; left--)
        if (!read_interrupted(left)) return false;
    return true;
}

// The version that added the interrupted tasks.
constexpr uint32_t DBV_INTERRUPTED_TASKS = 10;

} // namespace

// The end of the file before the suspended or the interrupted tasks ends the section.
int read_task_queue() {
    if (!read_clocks() || !read_forked_tasks()) return 0;
    if (dbio_input_remaining() == 0) return 1;
    if (!read_suspended_tasks()) return 0;
    if (dbio_input_version < DBV_INTERRUPTED_TASKS || dbio_input_remaining() == 0) return 1;
    return read_interrupted_tasks() ? 1 : 0;
}

// ==== input lines, login and the command loop ====
// No stand-ins.

namespace {

constexpr char OOB_PREFIX[] = "#$#";
constexpr char OOB_QUOTE_PREFIX[] = "#$\"";
// Reading stops when the queued bytes pass this.
constexpr int32_t INPUT_SUSPEND_BYTES = 65536;
// Lines count too: a client that sends only line ends adds no bytes, yet each line is a
// record kept until it runs. Reading stops above the first figure and resumes at or below the
// second.
constexpr size_t INPUT_SUSPEND_LINES = 4096;
constexpr size_t INPUT_RESUME_LINES = 2048;

size_t queued_lines(const tqueue *q) { return q->inband_input.size() + q->oob_input.size(); }

bool starts_with(const char *line, const char *prefix) {
    return strncmp(line, prefix, strlen(prefix)) == 0;
}

bool has_flag(const tqueue *q, uint16_t flag) { return (q->flags & flag) != 0; }

void set_flag(tqueue *q, uint16_t flag, bool on) {
    q->flags = static_cast<uint16_t>(on ? q->flags | flag : q->flags & ~flag);
}

task_kind input_kind(const char *line, int binary, bool out_of_band) {
    if (binary) return TASK_BINARY;
    if (out_of_band) return TASK_OOB;
    if (starts_with(line, OOB_QUOTE_PREFIX)) return TASK_QUOTED;
    if (starts_with(line, OOB_PREFIX)) return TASK_OOB;
    return TASK_INBAND;
}

// Replaces the text *field (a string or null) with a copy of text, or null for "".
void set_text(const char **field, const char *text) {
    if (*field) free_str(*field);
    *field = text && *text ? str_dup(text) : nullptr;
}

} // namespace

void new_input_task(tqueue *q, const char *line, int binary, bool out_of_band) {
    if (q->flush_command && strcasecmp(line, q->flush_command) == 0) {
        flush_input(q, true);
        return;
    }
    enqueue_input_task(q, line, false, binary, out_of_band);
}

void enqueue_input_task(tqueue *q, const char *line, bool at_front, int binary, bool out_of_band) {
    task_kind kind = input_kind(line, binary, out_of_band);
    append_input_task(q, str_dup_var(line), kind, at_front);
    bool input_may_run = !has_flag(q, TQ_HOLD_INPUT) || has_flag(q, TQ_READING);
    bool wakes_for_oob = kind == TASK_OOB && !has_flag(q, TQ_DISABLE_OOB);
    if (input_may_run || wakes_for_oob) activate_tqueue(q);
    bool too_much = q->total_input_length > INPUT_SUSPEND_BYTES || queued_lines(q) > INPUT_SUSPEND_LINES;
    if (q->connected && !q->input_suspended && too_much) {
        server_suspend_input(q->player);
        q->input_suspended = true;
    }
}

bool input_lines_allow_reading(const tqueue *q) { return queued_lines(q) <= INPUT_RESUME_LINES; }

void flush_input(tqueue *q, bool show) {
    if (!has_input(q)) {
        if (show) notify(q->player, ">> No pending input to flush...");
        return;
    }
    if (show) notify(q->player, ">> Flushing the following pending input:");
    while (task *t = dequeue_input_task(q, DQ_FIRST)) {
        if (show) notify(q->player, (std::string(">>     ") + t->line.v.str).c_str());
        free_task(t, true);
    }
    if (show) notify(q->player, ">> (Done flushing)");
}

// ---- intrinsic commands ----

namespace {

// By index; ".program" is matched as a verb name, the others exactly.
constexpr const char *ICMD_WORDS[] = {nullptr, "SUFFIX", "OUTPUTSUFFIX", "OUTPUTPREFIX", "PREFIX", ".program"};
constexpr intrinsic_command ICMD_LIST_ORDER[] = {ICMD_PROGRAM, ICMD_PREFIX, ICMD_SUFFIX,
                                                 ICMD_OUTPUTPREFIX, ICMD_OUTPUTSUFFIX};

unsigned icmd_bits(const tqueue *q) { return (q->flags >> ICMD_FLAGS_SHIFT) & 0xffu; }

void set_icmd_bits(tqueue *q, unsigned bits) {
    q->flags = static_cast<uint16_t>((q->flags & ~ALL_ICMD_FLAGS) | ((bits << ICMD_FLAGS_SHIFT) & ALL_ICMD_FLAGS));
}

} // namespace

int icmd_index(const char *word) {
    for (int i = ICMD_SUFFIX; i <= ICMD_PREFIX; i++)
        if (strcmp(word, ICMD_WORDS[i]) == 0) return i;
    return verbcasecmp(".pr*ogram", word) ? ICMD_PROGRAM : 0;
}

Var icmd_list(unsigned bits) {
    Var names = new_list(0);
    for (intrinsic_command i : ICMD_LIST_ORDER)
        if (bits & (1u << i)) names = listappend(names, str_dup_var(ICMD_WORDS[i]));
    return names;
}

// ---- connection options ----

namespace {

bool set_flush_command(tqueue *q, Var value) {
    set_text(&q->flush_command, value.type == TYPE_STR ? value.v.str : nullptr);
    return true;
}

Var get_flush_command(const tqueue *q) { return str_dup_var(q->flush_command ? q->flush_command : ""); }

bool set_hold_input(tqueue *q, Var value) {
    set_flag(q, TQ_HOLD_INPUT, is_true(value));
    if (!has_flag(q, TQ_HOLD_INPUT) && has_input(q)) activate_tqueue(q);
    return true;
}

Var get_hold_input(const tqueue *q) { return int_var(has_flag(q, TQ_HOLD_INPUT) ? -1 : 0); }

bool set_disable_oob(tqueue *q, Var value) {
    set_flag(q, TQ_DISABLE_OOB, is_true(value));
    if (!has_flag(q, TQ_DISABLE_OOB) && !q->oob_input.empty()) activate_tqueue(q);
    return true;
}

Var get_disable_oob(const tqueue *q) { return int_var(has_flag(q, TQ_DISABLE_OOB) ? -1 : 0); }

// An INT switches all on or off; a LIST of command names enables exactly those.
bool set_intrinsic_commands(tqueue *q, Var value) {
    if (value.type == TYPE_INT) {
        set_icmd_bits(q, value.v.num ? ALL_ICMD_FLAGS >> ICMD_FLAGS_SHIFT : 0);
        return true;
    }
    if (value.type != TYPE_LIST) return false;
    unsigned bits = 0;
    for (Num i = 1; i <= list_length(value); i++) {
        Var name = value.v.list[i];
        int index = name.type == TYPE_STR ? icmd_index(name.v.str) : 0;
        if (index == 0) return false;
        bits |= 1u << index;
    }
    set_icmd_bits(q, bits);
    return true;
}

Var get_intrinsic_commands(const tqueue *q) { return icmd_list(icmd_bits(q)); }

struct queue_option {
    const char *name;
    bool (*set)(tqueue *q, Var value);
    Var (*get)(const tqueue *q);
};

// In the order connection_options() lists them.
constexpr queue_option QUEUE_OPTIONS[] = {
    {"flush-command", set_flush_command, get_flush_command},
    {"hold-input", set_hold_input, get_hold_input},
    {"disable-oob", set_disable_oob, get_disable_oob},
    {"intrinsic-commands", set_intrinsic_commands, get_intrinsic_commands},
};

const queue_option *queue_option_named(const char *name) {
    for (const queue_option &o : QUEUE_OPTIONS)
        if (strcasecmp(o.name, name) == 0) return &o;
    return nullptr;
}

} // namespace

int tasks_set_connection_option(tqueue *q, const char *name, Var value) {
    const queue_option *o = queue_option_named(name);
    return o && o->set(q, value) ? 1 : 0;
}

int tasks_connection_option(tqueue *q, const char *name, Var *value) {
    const queue_option *o = queue_option_named(name);
    if (!o) return 0;
    *value = o->get(q);
    return 1;
}

Var tasks_connection_options(tqueue *q, Var list) {
    for (const queue_option &o : QUEUE_OPTIONS) {
        Var pair = new_list(2);
        pair.v.list[1] = str_dup_var(o.name);
        pair.v.list[2] = o.get(q);
        list = listappend(list, pair);
    }
    return list;
}

// ---- logging in ----

void take_over_player_queue(tqueue *q, Objid player) {
    Objid old = q->player;
    tqueue *older = find_tqueue(player, false);
    q->player = player;
    if (q->num_bg_tasks != 0) move_background_tasks(q, find_tqueue(old, true));
    if (!older) return;
    while (task *t = dequeue_input_task(older, DQ_FIRST)) free_task(t, true);
    move_background_tasks(older, q);
    older->player = NOTHING;
}

namespace {

constexpr char PROXY_PREFIX[] = "PROXY";

// A local connection's empty line goes to do_blank_command first: false when that verb
// consumed it.
bool blank_line_goes_on(tqueue *q) {
    Var value = zero;
    run_server_task_setting_id(q->player, obj_var(q->handler), "do_blank_command", new_list(0), "", &value,
                               &q->last_input_task_id);
    bool goes_on = is_true(value);
    free_var(value);
    return goes_on;
}

} // namespace

int do_login_task(tqueue *q, const char *line) {
    Objid last_before = db_last_used_objid();
    if (server_int_option("proxy_rewrite", 1) != 0 && is_localhost(q->player)) {
        if (!*line && !blank_line_goes_on(q)) {
            reset_current_task();
            return 1;
        }
        if (strlen(line) > 4 && starts_with(line, PROXY_PREFIX) && proxy_connected(q->player, line) == 0) line = "";
    }
    Var value = zero;
    run_server_task_setting_id(q->player, obj_var(q->handler), "do_login_command", parse_into_wordlist(line), line,
                               &value, &q->last_input_task_id);
    bool logged_in = q->connected && q->player < 0 && value.type == TYPE_OBJ && is_user(value.v.obj);
    Objid old = q->player;
    if (logged_in) take_over_player_queue(q, value.v.obj);
    reset_current_task();
    if (logged_in) player_connected(old, value.v.obj, value.v.obj > last_before);
    free_var(value);
    return 1;
}

// ---- .program ----

namespace {

// The player may change the verb's code.
bool may_program(db_verb_handle h, Objid player) {
    if (!db_verb_allows(h, player, VERBFLAG_WRITE)) return false;
    return !server_flag_option("protect_set_verb_code", 0) || is_wizard(player);
}

const char *unmatched_object_message(Objid oid) {
    switch (oid) {
    case FAILED_MATCH:
        return "I don't see \"%s\" here.";
    case AMBIGUOUS:
        return "I don't know which \"%s\" you mean.";
    default:
        return "\"%s\" is not a valid object.";
    }
}

// The program text collected, read by the parser; its messages go to the player.
struct program_source {
    Objid player;
    int errors;
    const char *text;
    size_t length, at;
};

void report_program_error(void *data, const char *message) {
    auto *source = static_cast<program_source *>(data);
    source->errors++;
    notify(source->player, message);
}

int next_program_byte(void *data) {
    auto *source = static_cast<program_source *>(data);
    return source->at < source->length ? static_cast<unsigned char>(source->text[source->at++]) : -1;
}

constexpr char PROGRAM_TOO_LONG[] = "Program text too long.";

// A program's text stays within the string limit. Lines are C strings, so the text never holds
// a NUL byte: a stream that holds just one marks a text that would have passed the limit, whose
// lines from there on were dropped.
bool program_too_long(const Stream *s) { return stream_length(s) == 1 && s->buffer[0] == '\0'; }

void collect_program_line(tqueue *q, const char *line) {
    if (program_too_long(q->program_stream)) return;
    size_t limit = static_cast<size_t>(server_int_option_cached(SVO_MAX_STRING_CONCAT));
    size_t length = strlen(line);
    if (static_cast<size_t>(stream_length(q->program_stream)) + length + 1 > limit) {
        free_stream(q->program_stream); // the text so far is of no use now
        q->program_stream = new_stream(1);
        stream_add_char(q->program_stream, '\0');
        return;
    }
    stream_add_bytes(q->program_stream, line, length);
    stream_add_char(q->program_stream, '\n');
}

// Compiles the collected text into the verb: the reply to send.
const char *program_verb(tqueue *q, db_verb_handle h) {
    program_source source{q->player, 0, stream_contents(q->program_stream),
                          static_cast<size_t>(stream_length(q->program_stream)), 0};
    Parser_Client client{report_program_error, nullptr, next_program_byte};
    Program *program = parse_program(CURRENT_DB_VERSION, client, &source);
    char count[32];
    snprintf(count, sizeof count, "%d error(s).", source.errors);
    notify(q->player, count);
    if (!program) return "Verb not programmed.";
    db_set_verb_program(h, program);
    return "Verb programmed.";
}

// The "." line: the verb is found again and its permissions checked again, since either may
// have changed while the text was typed.
void finish_programming(tqueue *q) {
    const char *reply;
    if (!valid(q->program_object)) {
        reply = "That object appears to have disappeared ...";
    } else if (db_verb_handle h = find_described_verb(obj_var(q->program_object), str_var(q->program_verb)); !h) {
        reply = "That verb appears to have disappeared ...";
    } else if (!may_program(h, q->player)) {
        notify(q->player, "Permission denied.");
        reply = "Verb not programmed.";
    } else if (program_too_long(q->program_stream)) {
        notify(q->player, PROGRAM_TOO_LONG);
        reply = "Verb not programmed.";
    } else {
        reply = program_verb(q, h);
    }
    notify(q->player, reply);
    set_text(&q->program_verb, nullptr);
    free_stream(q->program_stream);
    q->program_stream = nullptr;
}

void start_programming(tqueue *q, const Parsed_Command *pc) {
    if (list_length(pc->args) != 1) {
        notify(q->player, "Usage:  .program object:verb");
        return;
    }
    const char *message, *verbname;
    db_verb_handle h = find_verb_for_programming(q->player, pc->args.v.list[1].v.str, &message, &verbname);
    notify(q->player, message);
    if (!h) return;
    Var definer = db_verb_definer(h);
    q->program_stream = new_stream(100);
    q->program_object = definer.type == TYPE_OBJ ? definer.v.obj : NOTHING;
    set_text(&q->program_verb, verbname);
    oklog("CODE_CHANGE: %s (#%ld) set verb #%ld:%s via .PROGRAM\n", db_object_name(q->player),
          static_cast<long>(q->player), static_cast<long>(q->program_object), verbname);
}

} // namespace

db_verb_handle find_verb_for_programming(Objid player, const char *text, const char **message,
                                         const char **verbname) {
    static std::string kept_message, kept_verbname;
    const char *colon = strchr(text, ':');
    if (!colon || !colon[1]) {
        *message = "You must specify a verb; use the format object:verb.";
        return nullptr;
    }
    std::string object_part(text, static_cast<size_t>(colon - text));
    Objid oid = object_part[0] == '$' ? get_system_object(object_part.c_str() + 1)
                                      : match_object(player, object_part.c_str());
    if (!valid(oid)) {
        kept_message.assign(unmatched_object_message(oid));
        kept_message.replace(kept_message.find("%s"), 2, object_part);
        *message = kept_message.c_str();
        return nullptr;
    }
    Var desc = str_dup_var(colon + 1);
    db_verb_handle h = find_described_verb(obj_var(oid), desc);
    free_var(desc);
    if (!h) {
        *message = "That object does not have that verb definition.";
        return nullptr;
    }
    if (!may_program(h, player)) {
        *message = "Permission denied.";
        return nullptr;
    }
    kept_message = std::string("Now programming ") + db_object_name(oid) + ":" + db_verb_names(h) +
                   ".  Use \".\" to end.";
    kept_verbname = colon + 1;
    *message = kept_message.c_str();
    *verbname = kept_verbname.c_str();
    return h;
}

// ---- running a command ----

namespace {

db_arg_spec spec_for(Objid object, Objid searched) {
    if (object == searched) return ASPEC_THIS;
    return object != NOTHING ? ASPEC_ANY : ASPEC_NONE;
}

// The command verb on the player, the room, the direct and the indirect object in that order,
// then "huh"; run as part of the task that do_command began.
void run_command_verb(tqueue *q, const Parsed_Command *pc, Objid location) {
    Objid player = q->player;
    for (Objid o : {player, location, pc->dobj, pc->iobj}) {
        if (!valid(o)) continue;
        db_verb_handle h = db_find_command_verb(o, pc->verb, spec_for(pc->dobj, o),
                                                static_cast<db_prep_spec>(pc->prep), spec_for(pc->iobj, o));
        if (h) {
            do_input_task(player, pc, o, h);
            return;
        }
    }
    Objid huh_on = server_int_option("player_huh", 0) == 0 ? location : player;
    if (db_verb_handle h = valid(huh_on) ? db_find_callable_verb(obj_var(huh_on), "huh") : nullptr) {
        do_input_task(player, pc, huh_on, h);
        return;
    }
    notify(player, "I couldn't understand that.");
    q->last_input_task_id = 0;
}

// PREFIX and its kin set their text; .program starts for a programmer. False when the command
// is no intrinsic one here and goes on as an ordinary command.
bool run_intrinsic_command(tqueue *q, const Parsed_Command *pc) {
    int index = icmd_index(pc->verb);
    if (index == 0 || !(icmd_bits(q) & (1u << index))) return false;
    switch (index) {
    case ICMD_SUFFIX:
    case ICMD_OUTPUTSUFFIX:
        set_text(&q->output_suffix, pc->argstr);
        return true;
    case ICMD_OUTPUTPREFIX:
    case ICMD_PREFIX:
        set_text(&q->output_prefix, pc->argstr);
        return true;
    case ICMD_PROGRAM:
        if (!is_programmer(q->player)) return false;
        start_programming(q, pc);
        return true;
    default:
        panic_vesk("Bad return value from icmd_index()");
    }
}

} // namespace

int do_command_task(tqueue *q, const char *line) {
    if (q->program_stream) {
        if (strcmp(line, ".") == 0)
            finish_programming(q);
        else
            collect_program_line(q, line);
        return 1;
    }
    Objid player = q->player;
    Parsed_Command *pc = parse_command(line, player);
    if (!pc) return 0;
    if (run_intrinsic_command(q, pc)) {
        free_parsed_command(pc);
        return 1;
    }
    Objid location = valid(player) ? db_object_location(player) : NOTHING;
    if (q->output_prefix) notify(player, q->output_prefix);
    Var value = zero;
    outcome o = run_server_task_setting_id(player, obj_var(q->handler), "do_command", parse_into_wordlist(line), line,
                                           &value, &q->last_input_task_id);
    if (o == OUTCOME_FINISHED && !is_true(value)) run_command_verb(q, pc, location);
    if (q->output_suffix) notify(player, q->output_suffix);
    reset_current_task();
    free_var(value);
    free_parsed_command(pc);
    return 1;
}

// ==== task built-ins ====
// The built-ins that inspect and control tasks and queues. No stand-ins.

namespace {

bool is_self_or_wizard(Objid progr, Objid player) { return progr == player || is_wizard(progr); }

// ---- the rows of queued_tasks() ----

// A frame's size as queued_tasks() reports it: its record, program, variables, value stack,
// temp (beyond an empty one) and verb names.
int64_t frame_bytes(const activation &a) {
    int64_t n = 152 + int64_t{program_bytes(a.prog)};
    for (unsigned i = 0; i < a.prog->num_var_names; i++) n += value_bytes(a.rt_env[i]);
    for (const Var *v = a.base_rt_stack; v && v < a.top_rt_stack; v++) n += value_bytes(*v);
    n += value_bytes(a.temp) - 16;
    n += static_cast<int64_t>(strlen(a.verb) + 1 + strlen(a.fullverb) + 1);
    return n;
}

int64_t vm_bytes(const vmstruct *vm) {
    int64_t n = 48;
    for (uint32_t k = 0; k <= vm->top_activ_stack; k++) n += frame_bytes(vm->activ_stack[k]);
    return n;
}

// What a row says of one task; top is the frame it shows, with its program and variables.
struct task_view {
    int32_t id;
    Var start; // INT, or the external queue's status text (borrowed)
    Objid programmer;
    activation top;
    int line;
    int64_t bytes;
};

// One row of queued_tasks(); anonymous objects show as viewer may see them.
Var task_row(const task_view &t, bool with_variables, Objid viewer) {
    Var row = new_list(with_variables ? 11 : 10);
    Var *r = row.v.list;
    r[1] = int_var(t.id);
    r[2] = var_ref(t.start);
    r[3] = int_var(0);
    r[4] = int_var(30000);
    r[5] = obj_var(t.programmer);
    r[6] = anonymizing_var_ref(t.top.verb_location, viewer);
    r[7] = str_var(str_ref(t.top.fullverb));
    r[8] = int_var(t.line);
    r[9] = anonymizing_var_ref(t.top.this_value, viewer);
    r[10] = int_var(t.bytes);
    if (with_variables) r[11] = make_rt_var_map(t.top);
    return row;
}

task_view vm_view(const vmstruct *vm, Var start, Objid programmer) {
    return {vm->task_id, start, programmer, top_activ(vm), suspended_lineno_of_vm(vm), vm_bytes(vm)};
}

task_view queued_view(const task *t) {
    if (t->kind == TASK_SUSPENDED)
        return vm_view(t->vm, int_var(rounded_seconds(t->start)), progr_of_cur_verb(t->vm));
    const forked_task &f = t->forked;
    activation top = f.a;
    top.prog = f.program;
    top.rt_env = f.rt_env;
    return {f.id, int_var(rounded_seconds(f.start)), f.a.progr, top,
            find_line_number(f.program, f.fork_vector, 0), 48 + frame_bytes(top)};
}

struct row_walk {
    Objid viewer;
    bool wizard;
    bool with_variables;
    Var rows;

    void add(const task_view &t) { rows = listappend(rows, task_row(t, with_variables, viewer)); }
    void add_reader(const tqueue *q) {
        if (reading(q) && q->reading_vm && (wizard || q->player == viewer))
            add(vm_view(q->reading_vm, int_var(-1), q->player));
    }
    void add_task(const task *t) {
        if (wizard || owner_of(t) == viewer) add(queued_view(t));
    }
};

task_enum_action add_external_row(vmstruct *vm, const char *status, void *data) {
    auto *walk = static_cast<row_walk *>(data);
    if (walk->wizard || progr_of_cur_verb(vm) == walk->viewer) {
        Var text = str_dup_var(status ? status : "");
        walk->rows = listappend(walk->rows, task_row(vm_view(vm, text, progr_of_cur_verb(vm)), false, walk->viewer));
        free_var(text);
    }
    return TEA_CONTINUE;
}

// queued_tasks([show_variables]): readers of idle queues, then each active queue's reader and
// due tasks, then the waiting tasks, then the externally kept ones.
package bf_queued_tasks(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    row_walk walk{progr, is_wizard(progr) != 0, args.flag(1), new_list(0)};
    for (const tqueue *q : idle_tqueues) walk.add_reader(q);
    for (const tqueue *q : active_tqueues) {
        walk.add_reader(q);
        for (const task *t : q->background) walk.add_task(t);
    }
    for (const auto &entry : waiting_tasks) walk.add_task(entry.second);
    for_each_external_task(add_external_row, &walk);
    return checked_list_pack(walk.rows);
}

// ---- killing and resuming ----

struct kill_search {
    int32_t id;
    Objid progr;
    bool wizard;
};

task_enum_action kill_external(vmstruct *vm, const char *, void *data) {
    auto *search = static_cast<kill_search *>(data);
    if (vm->task_id != search->id) return TEA_CONTINUE;
    if (!search->wizard && search->progr != progr_of_cur_verb(vm)) return TEA_STOP;
    free_vm(vm, true);
    return TEA_KILL;
}

// The forked or suspended task of that id in the list, or the list's end.
std::deque<task *>::iterator find_in(std::deque<task *> &list, int32_t id) {
    return std::find_if(list.begin(), list.end(), [id](const task *t) { return id_of(t) == id; });
}

std::multimap<start_key, task *>::iterator find_waiting(int32_t id) {
    return std::find_if(waiting_tasks.begin(), waiting_tasks.end(),
                        [id](const auto &entry) { return id_of(entry.second) == id; });
}

void kill_reader(tqueue *q) {
    free_vm(q->reading_vm, true);
    q->reading_vm = nullptr;
    q->flags &= static_cast<uint16_t>(~(TQ_READING | TQ_PARSING));
    if (q->parsing_state) reset_http_parsing_state(q->parsing_state);
}

// Each answers E_NONE once the task of that id is gone, E_PERM when the caller may not end
// it, E_INVARG when it has none.
error kill_waiting(const kill_search &s) {
    auto it = find_waiting(s.id);
    if (it == waiting_tasks.end()) return E_INVARG;
    task *t = it->second;
    if (!s.wizard && owner_of(t) != s.progr) return E_PERM;
    if (tqueue *owner = find_tqueue(owner_of(t), false)) owner->num_bg_tasks--;
    waiting_tasks.erase(it);
    free_task(t, true);
    return E_NONE;
}

// The readers of the idle queues, then of each active queue followed by its due tasks; the
// queue's player may end them.
error kill_in_queues(const kill_search &s) {
    for (tqueue *q : idle_tqueues)
        if (reader_with_id(q, s.id)) {
            if (!s.wizard && q->player != s.progr) return E_PERM;
            kill_reader(q);
            return E_NONE;
        }
    for (tqueue *q : active_tqueues) {
        bool reader = reader_with_id(q, s.id) != nullptr;
        auto it = reader ? q->background.end() : find_in(q->background, s.id);
        if (!reader && it == q->background.end()) continue;
        if (!s.wizard && q->player != s.progr) return E_PERM;
        if (reader) {
            kill_reader(q);
            return E_NONE;
        }
        task *t = *it;
        q->background.erase(it);
        q->num_bg_tasks--;
        free_task(t, true);
        return E_NONE;
    }
    return E_INVARG;
}

error kill_kept_outside(kill_search s) {
    switch (for_each_external_task(kill_external, &s)) {
    case TEA_KILL:
        return E_NONE;
    case TEA_STOP:
        return E_PERM;
    default:
        return E_INVARG;
    }
}

error kill_queued_task(const kill_search &s) {
    error e = kill_waiting(s);
    if (e == E_INVARG) e = kill_in_queues(s);
    if (e == E_INVARG) e = kill_kept_outside(s);
    return e;
}

// kill_task(id): the running task ends at once, without a permission check.
package bf_kill_task(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    Num id = args.num(1);
    if (id == current_task_id) return make_abort_pack(ABORT_KILLED);
    if (id < INT32_MIN || id > INT32_MAX) return make_error_pack(E_INVARG);
    error e = kill_queued_task({static_cast<int32_t>(id), progr, is_wizard(progr) != 0});
    return e == E_NONE ? make_int_pack(0) : make_error_pack(e);
}

void replace_value(task *t, Var value) {
    free_var(t->value);
    t->value = var_ref(value);
}

// The suspended task of that id gets value (borrowed): one that waits becomes due now.
error resume_suspended(int32_t id, Var value, Objid progr, bool wizard) {
    if (auto it = find_waiting(id); it != waiting_tasks.end() && it->second->kind == TASK_SUSPENDED) {
        task *t = it->second;
        if (!wizard && progr_of_cur_verb(t->vm) != progr) return E_PERM;
        waiting_tasks.erase(it);
        t->start = scheduler.time_of_day();
        replace_value(t, value);
        tqueue *owner = find_tqueue(owner_of(t), true);
        activate_tqueue(owner);
        owner->background.push_back(t);
        return E_NONE;
    }
    for (tqueue *q : active_tqueues)
        for (task *t : q->background)
            if (suspended_with_id(t, id)) {
                if (!wizard && q->player != progr) return E_PERM;
                replace_value(t, value);
                return E_NONE;
            }
    return E_INVARG;
}

// resume(id[, value]): forked tasks, readers and externally kept tasks cannot be resumed.
package bf_resume(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    Num id = args.num(1);
    if (id < INT32_MIN || id > INT32_MAX) return make_error_pack(E_INVARG);
    Var value = args.has(2) ? args[2] : int_var(0);
    error e = resume_suspended(static_cast<int32_t>(id), value, progr, is_wizard(progr) != 0);
    return e == E_NONE ? make_int_pack(0) : make_error_pack(e);
}

// ---- input and the queues ----

package bf_force_input(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_self_or_wizard(progr, args.obj(1))) return make_error_pack(E_PERM);
    enqueue_input_task(find_tqueue(args.obj(1), true), args.str(2), args.flag(3), false, false);
    return make_int_pack(0);
}

package bf_flush_input(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_self_or_wizard(progr, args.obj(1))) return make_error_pack(E_PERM);
    flush_input(find_tqueue(args.obj(1), true), args.flag(2));
    return make_int_pack(0);
}

package bf_output_delimiters(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_self_or_wizard(progr, args.obj(1))) return make_error_pack(E_PERM);
    const tqueue *q = find_tqueue(args.obj(1), false);
    if (!q || !q->connected) return make_error_pack(E_INVARG);
    Var r = new_list(2);
    r.v.list[1] = str_dup_var(q->output_prefix ? q->output_prefix : "");
    r.v.list[2] = str_dup_var(q->output_suffix ? q->output_suffix : "");
    return make_var_pack(r);
}

Var queue_players() {
    Var players = new_list(0);
    for (const std::list<tqueue *> *list : {&idle_tqueues, &active_tqueues})
        for (auto q = list->rbegin(); q != list->rend(); ++q)
            players = listappend(players, obj_var((*q)->player));
    return players;
}

// What a wizard learns of a queue.
Var queue_map(const tqueue *q) {
    bool reads = reading(q);
    const std::pair<const char *, Var> fields[] = {
        {"player", obj_var(q->player)},
        {"handler", obj_var(q->handler)},
        {"connected", bool_var(q->connected)},
        {"total_input_length", int_var(q->total_input_length)},
        {"last_input_task_id", int_var(q->last_input_task_id)},
        {"input_suspended", bool_var(q->input_suspended)},
        {"usage", int_var(q->usage)},
        {"num_bg_tasks", int_var(q->num_bg_tasks)},
        {"hold_input", bool_var((q->flags & TQ_HOLD_INPUT) != 0)},
        {"disable_oob", bool_var((q->flags & TQ_DISABLE_OOB) != 0)},
        {"reading", bool_var(reads)},
        {"parsing", bool_var((q->flags & TQ_PARSING) != 0)},
        {"reading_task_id", int_var(reads && q->reading_vm ? q->reading_vm->task_id : 0)},
    };
    Var map = new_map();
    for (const auto &[key, value] : fields) map = mapinsert(map, str_dup_var(key), value);
    return map;
}

// queue_info([player]): every queue's player; with one, its count of forked and suspended
// tasks, or for a wizard the whole queue.
package bf_queue_info(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!args.has(1)) return checked_list_pack(queue_players());
    const tqueue *q = find_tqueue(args.obj(1), false);
    if (!is_wizard(progr)) return make_int_pack(q ? q->num_bg_tasks : 0);
    return q ? make_var_pack(queue_map(q)) : make_int_pack(0);
}

package bf_switch_player(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    Objid old_id = args.obj(1), new_id = args.obj(2);
    tqueue *q = find_tqueue(old_id, false);
    if (old_id == new_id || !is_player_connected(old_id) || !is_user(new_id) || !q)
        return make_error_pack(E_INVARG);
    take_over_player_queue(q, new_id);
    player_connected_silent(old_id, new_id);
    boot_player(old_id);
    return make_int_pack(0);
}

// ---- the running task ----

package bf_task_id(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    return make_int_pack(current_task_id);
}

package bf_finished_tasks(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    return make_var_pack(finished_tasks_list());
}

package bf_set_task_local(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    free_var(current_local);
    current_local = args.ref(1);
    return make_int_pack(0);
}

package bf_task_local(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    // A task started without the queues' entry points has no local value yet: NONE must never
    // reach Vesk, where it reads as an unset variable.
    if (current_local.type == TYPE_NONE) return make_var_pack(new_map());
    return make_var_pack(var_ref(current_local));
}

package bf_set_thread_mode(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    if (!args.has(1)) return make_int_pack(get_thread_mode() ? 1 : 0);
    set_thread_mode(args.flag(1));
    return make_int_pack(0);
}

constexpr bf_spec task_builtins[] = {
    {"task_id", 0, 0, bf_task_id},
    {"queued_tasks", 0, 1, bf_queued_tasks, {TYPE_INT}},
    {"finished_tasks", 0, 0, bf_finished_tasks},
    {"kill_task", 1, 1, bf_kill_task, {TYPE_INT}},
    {"output_delimiters", 1, 1, bf_output_delimiters, {TYPE_OBJ}},
    {"queue_info", 0, 1, bf_queue_info, {TYPE_OBJ}},
    {"resume", 1, 2, bf_resume, {TYPE_INT, TYPE_ANY}},
    {"force_input", 2, 3, bf_force_input, {TYPE_OBJ, TYPE_STR, TYPE_ANY}},
    {"flush_input", 1, 2, bf_flush_input, {TYPE_OBJ, TYPE_ANY}},
    {"set_task_local", 1, 1, bf_set_task_local, {TYPE_ANY}},
    {"task_local", 0, 0, bf_task_local},
    {"switch_player", 2, 2, bf_switch_player, {TYPE_OBJ, TYPE_OBJ}},
    {"set_thread_mode", 0, 1, bf_set_thread_mode, {TYPE_INT}},
};

} // namespace

void register_tasks() { register_builtins(task_builtins); }
