// Task queues. Owns, so far, the HTTP reading state of a queue (its parser callbacks, the
// shared stream in which they collect, the step that feeds the parser one input line), the
// start times of queued tasks, and stand-ins for the queues themselves.
#include "server/tasks.h"

#include <sys/time.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <string>
#include <type_traits>

#include "interpreter/task_hooks.h"
#include "runtime/list.h"
#include "runtime/map.h"
#include "runtime/storage.h"
#include "runtime/streams.h"
#include "runtime/utils.h"
#include "server/parse_cmd.h"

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

// Feeds the bytes, with the line end the network layer took off restored: without it the
// parser would run one header into the next, and an empty line would read as the end of
// the connection.
void feed(http_parsing_state *st, const char *bytes, int length, http_line_kind kind) {
    static std::string input; // main thread only
    input.assign(bytes, static_cast<size_t>(length));
    if (kind == http_line_kind::END_REMOVED) input += "\r\n";
    if (!input.empty()) http_parser_execute(&st->parser, &settings, input.data(), input.size());
}

Var error_entry(http_errno number) {
    Var entry = new_list(0);
    entry = listappend(entry, str_dup_var(http_errno_name(number)));
    return listappend(entry, str_dup_var(http_errno_description(number)));
}

http_step_outcome finish(http_parsing_state *st) {
    Var result = var_ref(st->result);
    reset_http_parsing_state(st);
    return {true, result};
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
    int length;
    const char *bytes = binary_to_raw_bytes(line, &length);
    if (!bytes) {
        free_var(state->result);
        state->result = zero;
        return finish(state);
    }
    feed(state, bytes, length, kind);
    bool complete = state->status == HTTP_STATE_COMPLETE;
    http_errno number = HTTP_PARSER_ERRNO(&state->parser);
    if (number != HPE_OK && !(number == HPE_PAUSED && complete)) {
        put(&state->result, "error", error_entry(number));
        return finish(state);
    }
    if (complete && state->parser.upgrade) put(&state->result, "upgrade", int_var(1));
    if (complete) return finish(state);
    return {false, none};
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

// ==== stand-ins until the queues exist: what the interpreter hands over is kept for the ====
// ==== tests to take (tests/server/stand_ins.h), and no task ever runs from here        ====

int32_t current_task_id = 0;
Var current_local = int_var(0);

command_words words_of_command(const Parsed_Command *pc) {
    return {pc->verb,    pc->argstr, pc->args, pc->dobjstr,
            pc->dobj,    pc->prepstr, pc->iobjstr, pc->iobj};
}

static std::vector<forked_stand_in> forked_tasks;
static std::vector<suspended_stand_in> suspended_tasks;
static error queue_refusal = E_NONE;
static int32_t last_task_id = 0;

error enqueue_forked_task2(activation a, int fork_vector, double delay, int var_index) {
    if (queue_refusal != E_NONE) return queue_refusal;
    last_task_id = last_task_id % INT32_MAX + 1;
    if (var_index >= 0) {
        free_var(a.rt_env[var_index]);
        a.rt_env[var_index] = int_var(last_task_id);
    }
    activation copy = copy_top_frame_for_fork(); // a is the running frame
    copy.threaded = true;
    forked_tasks.push_back({copy, fork_vector, delay, var_index, task_start_after(delay),
                            last_task_id});
    return E_NONE;
}

error enqueue_suspended_task(vmstruct *vm, const double *seconds) {
    if (queue_refusal != E_NONE) return queue_refusal;
    task_start start = seconds ? task_start_after(*seconds) : FAR_FUTURE;
    suspended_tasks.push_back({vm, seconds != nullptr, seconds ? *seconds : 0, start});
    return E_NONE;
}

std::vector<forked_stand_in> take_forked_tasks_stand_in() {
    std::vector<forked_stand_in> taken;
    taken.swap(forked_tasks);
    return taken;
}

std::vector<suspended_stand_in> take_suspended_tasks_stand_in() {
    std::vector<suspended_stand_in> taken;
    taken.swap(suspended_tasks);
    return taken;
}

void set_task_queue_refusal_stand_in(error e) { queue_refusal = e; }

// No connection can be read from and no task is found until the queues exist.
error make_reading_task(vmstruct *, void *) { return E_INVARG; }
error make_parsing_http_request_task(vmstruct *, void *) { return E_INVARG; }
error make_parsing_http_response_task(vmstruct *, void *) { return E_INVARG; }
Var read_input_now(Objid) { return err_var(E_INVARG); }
int32_t last_input_task_id(Objid) { return 0; }
vmstruct *find_suspended_task(int32_t) { return nullptr; }
