// The file built-ins: paths kept beneath files/ (links included), the handle table, mode
// strings, reading by lines and by counts within the size limits, writing, directories, and
// the examination of files. Owns the handle table and the choice of path resolver.
#include "extensions/fileio.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif
#if defined(SYS_openat2) && defined(RESOLVE_BENEATH)
#define FILEIO_HAVE_OPENAT2 1
#endif

#include "interpreter/hooks.h"
#include "runtime/hooks.h"
#include "runtime/list.h"
#include "runtime/package.h"
#include "runtime/storage.h"
#include "runtime/streams.h"
#include "runtime/utils.h"

namespace {

constexpr const char *FILEIO_VERSION = "FIO/1.7";
constexpr const char *ROOT = "files";

constexpr const char *INVALID_PATH_MSG = "Invalid pathname";
constexpr const char *INVALID_HANDLE_MSG = "Invalid FHANDLE";
constexpr const char *INVALID_MODE_MSG = "Invalid mode string";
constexpr const char *WRITE_ONLY_MSG = "File is open write-only";
constexpr const char *READ_ONLY_MSG = "File is open read-only";
constexpr const char *INVALID_BINARY_MSG = "Invalid binary string";
constexpr const char *INVALID_WHENCE_MSG = "Invalid whence";
constexpr const char *TOO_MANY_FILES_MSG = "Too many files open";
constexpr const char *END_OF_FILE = "End of file";

constexpr int DEFAULT_MAX_FILES = 256;
constexpr size_t CHUNK = 4096;

// ---- descriptors ----

// Owns a descriptor; closing it keeps errno, which callers still read afterwards.
class fd_holder {
  public:
    explicit fd_holder(int fd) : fd_(fd) {}
    ~fd_holder() {
        if (fd_ < 0) return;
        int saved = errno;
        close(fd_);
        errno = saved;
    }
    fd_holder(const fd_holder &) = delete;
    fd_holder &operator=(const fd_holder &) = delete;
    fd_holder(fd_holder &&other) noexcept : fd_(other.release()) {}
    // The other takes the descriptor held so far, and closes it.
    fd_holder &operator=(fd_holder &&other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_;
};

int fail_with(int e) {
    errno = e;
    return -1;
}

// ---- paths ----

// Set in errno when a path would leave files/; no system call sets a negative number, so
// this is never mistaken for a failure of the operation itself (a rename's EXDEV).
constexpr int ESCAPED = -1;

// The path below files/ that a caller's path names, or false when it is refused as written:
// it starts with ".." or holds "/." anywhere. Leading slashes are dropped.
bool relative_path(std::string_view given, std::string *rel) {
    if (given.starts_with("..") || given.find("/.") != std::string_view::npos) return false;
    size_t start = given.find_first_not_of('/');
    *rel = start == std::string_view::npos ? "" : given.substr(start);
    return true;
}

// Set by fileio_resolve_by_walk, for tests.
bool walk_forced = false;

#ifdef FILEIO_HAVE_OPENAT2
// The kernel keeps the walk beneath root, links included, and answers EXDEV when it would
// leave; it answers EAGAIN when a rename raced the walk, which a few tries get past.
int kernel_open_beneath(int root, const char *rel, int flags, mode_t mode) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH;
    for (int tries = 0; tries < 16; tries++) {
        long fd = syscall(SYS_openat2, root, rel, &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        if (errno == EXDEV) return fail_with(ESCAPED);
        if (errno != EAGAIN) return -1;
    }
    return -1;
}

// Kernels before 5.6, and filters that forbid the call, answer ENOSYS or EPERM.
bool kernel_has_openat2() {
    int saved = errno;
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    long fd = syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how);
    bool present = fd >= 0 || (errno != ENOSYS && errno != EPERM);
    if (fd >= 0) close(static_cast<int>(fd));
    errno = saved;
    return present;
}
#endif

// The kernel's own bound on the links one walk follows.
constexpr int MAX_LINKS = 40;

// Directories opened on the way down from root, innermost last; closed on the way out.
class dir_chain {
  public:
    explicit dir_chain(int root) : root_(root) {}
    ~dir_chain() {
        int saved = errno;
        for (int fd : fds_)
            close(fd);
        errno = saved;
    }
    dir_chain(const dir_chain &) = delete;
    dir_chain &operator=(const dir_chain &) = delete;
    int top() const { return fds_.empty() ? root_ : fds_.back(); }
    void down(int fd) { fds_.push_back(fd); }
    // False at root itself, which has no parent inside the walk.
    bool up() {
        if (fds_.empty()) return false;
        close(fds_.back());
        fds_.pop_back();
        return true;
    }

  private:
    int root_;
    std::vector<int> fds_;
};

// Pushes the components of path, last first, so that the next to walk is at the back; a
// trailing slash leaves an empty last component, which asks for a directory.
void push_components(std::vector<std::string> &pending, std::string_view path) {
    size_t end = path.size();
    for (;;) {
        size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
        if (end == 0 || slash == std::string_view::npos) {
            pending.emplace_back(path.substr(0, end));
            return;
        }
        pending.emplace_back(path.substr(slash + 1, end - slash - 1));
        end = slash;
    }
}

bool read_link(int dir, const std::string &name, std::string *target) {
    char buf[PATH_MAX];
    ssize_t n = readlinkat(dir, name.c_str(), buf, sizeof buf);
    if (n < 0) return false;
    if (static_cast<size_t>(n) == sizeof buf) return fail_with(ENAMETOOLONG), false;
    target->assign(buf, static_cast<size_t>(n));
    return true;
}

// Opens the last component, which was not a link when looked at: O_NOFOLLOW makes one
// swapped in since then fail, or, with O_PATH, open the link itself, refused here.
int open_last(int dir, const std::string &name, int flags, mode_t mode) {
    int fd = openat(dir, name.c_str(), flags | O_NOFOLLOW, mode);
    if (fd < 0 || !(flags & O_PATH)) return fd;
    struct stat st;
    if (fstat(fd, &st) == 0 && !S_ISLNK(st.st_mode)) return fd;
    close(fd);
    return fail_with(ELOOP);
}

// Opens rel below root as RESOLVE_BENEATH does, for kernels without openat2: a component at
// a time, each directory held open so that nothing can be moved under the walk, each link
// spliced into the rest of the path; an absolute link, or ".." above root, is ESCAPED.
int walk_open_beneath(int root, const std::string &rel, int flags, mode_t mode) {
    // The kernel's bound on a path, which also keeps the list of components small.
    if (rel.size() >= PATH_MAX) return fail_with(ENAMETOOLONG);
    dir_chain chain(root);
    std::vector<std::string> pending;
    push_components(pending, rel);
    for (int links = 0;;) {
        std::string name = std::move(pending.back());
        pending.pop_back();
        bool last = pending.empty();
        if (name.empty() || name == "." || name == "..") {
            if (name == ".." && !chain.up()) return fail_with(ESCAPED);
            if (last) return openat(chain.top(), ".", flags, mode);
            continue;
        }
        struct stat st;
        if (fstatat(chain.top(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode)) {
            std::string target;
            if (++links > MAX_LINKS) return fail_with(ELOOP);
            if (!read_link(chain.top(), name, &target)) return -1;
            if (target.starts_with('/')) return fail_with(ESCAPED);
            push_components(pending, target);
            continue;
        }
        if (last) return open_last(chain.top(), name, flags, mode);
        int fd = openat(chain.top(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return -1;
        chain.down(fd);
    }
}

int open_beneath(int root, const std::string &rel, int flags, mode_t mode) {
    flags |= O_CLOEXEC;
#ifdef FILEIO_HAVE_OPENAT2
    static const bool kernel_resolves = kernel_has_openat2();
    if (kernel_resolves && !walk_forced)
        return kernel_open_beneath(root, rel.empty() ? "." : rel.c_str(), flags, mode);
#endif
    return walk_open_beneath(root, rel, flags, mode);
}

// Opens what rel names below files/, following links only while they stay there; -1 with
// errno set (ESCAPED for a path that would leave). files/ is opened afresh each time, so
// that it is always the one in the working directory.
int open_below(const std::string &rel, int flags, mode_t mode = 0) {
    fd_holder root(open(ROOT, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root) return -1;
    return open_beneath(root.get(), rel, flags, mode);
}

// Where the entry a path names lives: its directory, opened below files/, and its name.
struct entry_place {
    fd_holder dir{-1};
    std::string name;
};

// Fills *place for rel; -1 with errno set. The directory is resolved like any path, the
// entry itself is not followed (so a link is renamed or removed, never its target); files/
// itself has no place, since its directory lies outside.
int place_of(const std::string &rel, entry_place *place) {
    size_t end = rel.find_last_not_of('/');
    if (end == std::string::npos) return fail_with(ESCAPED);
    size_t slash = rel.rfind('/', end);
    size_t from = slash == std::string::npos ? 0 : slash + 1;
    place->name = rel.substr(from, end + 1 - from);
    if (place->name == ".") return fail_with(ESCAPED);
    place->dir = fd_holder(open_below(rel.substr(0, from), O_PATH | O_DIRECTORY));
    return place->dir ? 0 : -1;
}

int stat_below(const std::string &rel, struct stat *st) {
    fd_holder fd(open_below(rel, O_PATH));
    return fd ? fstat(fd.get(), st) : -1;
}

// ---- answers ----

package invalid_path(const bf_args &args, int i) {
    return make_raise_pack(E_INVARG, INVALID_PATH_MSG, args.ref(i));
}

// E_FILE for the failure just seen: the system's message with `value` (consumed), or, when
// no error number was set, the end of the file, "End of file" as message and value.
package file_error(Var value) {
    int e = errno;
    if (e == 0) {
        free_var(value);
        return make_raise_pack(E_FILE, END_OF_FILE, str_dup_var(END_OF_FILE));
    }
    return make_raise_pack(E_FILE, strerror(e), value);
}

// The failure of an operation on path argument i: "Invalid pathname" when the path would
// have left files/, otherwise E_FILE with `value` (consumed).
package path_failure(const bf_args &args, int i, Var value) {
    if (errno != ESCAPED) return file_error(value);
    free_var(value);
    return invalid_path(args, i);
}

// Argument i as a path below files/; false when it is refused as written.
bool path_arg(const bf_args &args, int i, std::string *rel) {
    return relative_path(std::string_view(args.str(i), static_cast<size_t>(args.str_length(i))),
                         rel);
}

Var text_of(Stream *s) {
    return str_var(str_dup_n(stream_contents(s), static_cast<size_t>(stream_length(s))));
}

using stream_ptr = std::unique_ptr<Stream, decltype(&free_stream)>;
// Small at first: the string limit is enforced when a stream grows.
stream_ptr fresh_stream() {
    return stream_ptr(new_stream(100), free_stream);
}

// A list result built an element at a time and measured as it grows, so that one past
// max_list_value_bytes is refused before it is all in memory.
class bounded_list {
  public:
    ~bounded_list() {
        for (Var v : items_)
            free_var(v);
    }
    // Takes v; false once the list has passed the limit.
    bool add(Var v) {
        bytes_ += value_bytes(v);
        items_.push_back(v);
        return bytes_ <= server_int_option_cached(SVO_MAX_LIST_VALUE_BYTES);
    }
    package answer() {
        Var list = list_of_values(items_);
        items_.clear();
        return checked_list_pack(list);
    }

  private:
    std::vector<Var> items_;
    int64_t bytes_ = 32; // an empty list's value_bytes
};

// ---- the handle table ----

// The filters between a file's bytes and Vesk strings: `in` answers the text of bytes read,
// `out` the bytes of a string to write (null when the string is not acceptable).
struct fileio_file_type {
    const char *(*in)(const char *bytes, int len);
    const char *(*out)(const char *s, int *len);
};
constexpr fileio_file_type TEXT_TYPE = {raw_bytes_to_clean, clean_to_raw_bytes};
constexpr fileio_file_type BINARY_TYPE = {raw_bytes_to_binary, binary_to_raw_bytes};

enum mode_bit : unsigned char { MODE_READ = 1, MODE_WRITE = 2, MODE_FLUSH = 4 };

// The direction of a handle's last transfer.
enum class transfer { NONE, READING, WRITING };

struct file_handle {
    const char *name; // the path as given to file_open, a reference of the handle's own
    const fileio_file_type *type;
    unsigned char mode;
    FILE *file;
    transfer last = transfer::NONE;
};

std::map<Num, file_handle> handle_table;
Num next_handle = 1;

// The handle a value names: an INT from 0 below the counter that is in the table.
file_handle *handle_of(Var v) {
    if (v.type != TYPE_INT || v.v.num < 0 || v.v.num >= next_handle) return nullptr;
    auto it = handle_table.find(v.v.num);
    return it == handle_table.end() ? nullptr : &it->second;
}

Num add_handle(const file_handle &h) {
    Num n = next_handle++;
    handle_table.emplace(n, h);
    return n;
}

// Closes the stream and drops the handle; the fclose result. The counter starts again at 1
// once no handle is open.
int remove_handle(Num n, const char **name) {
    file_handle &h = handle_table.at(n);
    int rc = fclose(h.file);
    *name = h.name;
    handle_table.erase(n);
    if (handle_table.empty()) next_handle = 1;
    return rc;
}

Var name_of(const file_handle &h) {
    return str_var(str_ref(h.name));
}

// Readies the stream for a transfer in `direction`: C leaves a read straight after a write
// on one stream (or the reverse) undefined.
void turn_to(file_handle &h, transfer direction) {
    if (h.last == transfer::WRITING && direction == transfer::READING) fflush(h.file);
    if (h.last == transfer::READING && direction == transfer::WRITING) fseeko(h.file, 0, SEEK_CUR);
    h.last = direction;
}

// Argument 1 as a handle with every bit of `needed`; null with *fault set otherwise.
file_handle *usable_handle(const bf_args &args, unsigned char needed, package *fault) {
    file_handle *h = handle_of(args[1]);
    if (!h) {
        *fault = make_raise_pack(E_INVARG, INVALID_HANDLE_MSG, args.ref(1));
        return nullptr;
    }
    if ((needed & MODE_READ) && !(h->mode & MODE_READ)) {
        *fault = make_raise_pack(E_INVARG, WRITE_ONLY_MSG, args.ref(1));
        return nullptr;
    }
    if ((needed & MODE_WRITE) && !(h->mode & MODE_WRITE)) {
        *fault = make_raise_pack(E_INVARG, READ_ONLY_MSG, args.ref(1));
        return nullptr;
    }
    return h;
}

// A readable handle turned to reading, with the position it was at (-1 where it has none);
// the error number is cleared afterwards, so that an end of file is told from a failure.
file_handle *reading_handle(const bf_args &args, off_t *start, package *fault) {
    file_handle *h = usable_handle(args, MODE_READ, fault);
    if (!h) return nullptr;
    turn_to(*h, transfer::READING);
    *start = ftello(h->file);
    errno = 0;
    return h;
}

// A readable handle turned to reading and rewound; the error number cleared afterwards.
file_handle *rewound_handle(const bf_args &args, package *fault) {
    file_handle *h = usable_handle(args, MODE_READ, fault);
    if (!h) return nullptr;
    turn_to(*h, transfer::READING);
    rewind(h->file);
    errno = 0;
    return h;
}

// ---- mode strings ----

struct access_letter {
    char letter;
    unsigned char bit;
    int flags; // beyond the access mode
};
constexpr access_letter ACCESS_LETTERS[] = {
    {'r', MODE_READ, 0},
    {'w', MODE_WRITE, O_CREAT | O_TRUNC},
    {'a', MODE_WRITE, O_CREAT | O_APPEND},
};

struct open_mode {
    unsigned char bits;
    const fileio_file_type *type;
    int flags;
    char system[5]; // the fopen mode: "r", "w+b", ...
};

// Four characters: r/w/a, +/-, t/b, f/n.
bool parse_mode(std::string_view m, open_mode *out) {
    if (m.size() != 4 || !strchr("+-", m[1]) || !strchr("tb", m[2]) || !strchr("fn", m[3]))
        return false;
    const access_letter *access = nullptr;
    for (const access_letter &a : ACCESS_LETTERS)
        if (a.letter == m[0]) access = &a;
    if (!access) return false;
    bool both = m[1] == '+', binary = m[2] == 'b';
    out->bits = static_cast<unsigned char>((both ? MODE_READ | MODE_WRITE : access->bit) |
                                           (m[3] == 'f' ? MODE_FLUSH : 0));
    out->type = binary ? &BINARY_TYPE : &TEXT_TYPE;
    out->flags = (both ? O_RDWR : access->bit == MODE_READ ? O_RDONLY : O_WRONLY) | access->flags;
    char *s = out->system;
    *s++ = m[0];
    if (both) *s++ = '+';
    if (binary) *s++ = 'b';
    *s = '\0';
    return true;
}

std::string mode_of(const file_handle &h) {
    bool both = (h.mode & (MODE_READ | MODE_WRITE)) == (MODE_READ | MODE_WRITE);
    return {(h.mode & MODE_READ) ? 'r' : 'w', both ? '+' : '-', h.type == &BINARY_TYPE ? 'b' : 't',
            (h.mode & MODE_FLUSH) ? 'f' : 'n'};
}

// A stream on the file rel names. It is opened without blocking, so that a FIFO with no
// process at its other end cannot hold the server, then made blocking for ordinary reads.
FILE *open_stream(const std::string &rel, const open_mode &m) {
    fd_holder fd(open_below(rel, m.flags | O_NONBLOCK | O_NOCTTY, 0666));
    if (!fd) return nullptr;
    int status = fcntl(fd.get(), F_GETFL);
    if (status < 0 || fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) < 0) return nullptr;
    FILE *f = fdopen(fd.get(), m.system);
    if (f) fd.release();
    return f;
}

// ---- reading ----

// Reads one line, its newline included, handing its bytes to `add` in chunks of at most
// CHUNK bytes, so that no line is ever held whole before it is measured. The count of bytes
// read: 0 at the end of the file or on an error.
template <typename Add> size_t read_line(FILE *f, Add add) {
    char chunk[CHUNK];
    size_t used = 0, total = 0;
    for (int c; (c = getc_unlocked(f)) != EOF;) {
        chunk[used++] = static_cast<char>(c);
        if (c != '\n' && used < CHUNK) continue;
        add(chunk, used);
        total += used;
        used = 0;
        if (c == '\n') return total;
    }
    if (used > 0) add(chunk, used);
    return total + used;
}

size_t skip_line(FILE *f) {
    return read_line(f, [](const char *, size_t) {});
}

void add_filtered(Stream *s, const fileio_file_type &type, const char *bytes, size_t len) {
    stream_add_string(s, type.in(bytes, static_cast<int>(len)));
}

// Reads one line through the handle's filter into s (reset first); the bytes read.
size_t read_filtered_line(const file_handle &h, Stream *s) {
    reset_stream(s);
    return read_line(h.file,
                     [&](const char *bytes, size_t len) { add_filtered(s, *h.type, bytes, len); });
}

// The answer of a read that passed the string limit. The stream goes back to where the read
// began, so that nothing is lost to a limit that may be raised.
package space_at(const file_handle &h, off_t start) {
    if (start >= 0) fseeko(h.file, start, SEEK_SET);
    return make_space_pack();
}

// A line as a string: without its newline, and ending before a NUL byte as every string does.
std::string_view line_text(Stream *s) {
    std::string_view line(stream_contents(s), static_cast<size_t>(stream_length(s)));
    if (line.ends_with('\n')) line.remove_suffix(1);
    return line.substr(0, std::min(line.size(), line.find('\0')));
}

// ---- built-ins: handles ----

package bf_file_version(Var arglist, unsigned char, void *, Objid) {
    bf_args args(arglist);
    return make_var_pack(str_dup_var(FILEIO_VERSION));
}

package bf_file_handles(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    std::vector<Var> numbers;
    for (const auto &entry : handle_table)
        numbers.push_back(int_var(entry.first));
    return make_var_pack(list_of_values(numbers));
}

package bf_file_open(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    std::string rel;
    if (!path_arg(args, 1, &rel)) return invalid_path(args, 1);
    open_mode m;
    if (!parse_mode(std::string_view(args.str(2), static_cast<size_t>(args.str_length(2))), &m))
        return make_raise_pack(E_INVARG, INVALID_MODE_MSG, args.ref(2));
    Num max_files = server_int_option("file_io_max_files", DEFAULT_MAX_FILES);
    if (static_cast<Num>(handle_table.size()) >= max_files || next_handle == INT64_MAX)
        return make_raise_pack(E_QUOTA, TOO_MANY_FILES_MSG, int_var(0));
    errno = 0;
    FILE *f = open_stream(rel, m);
    if (!f) return path_failure(args, 1, str_dup_var("file_open"));
    return make_int_pack(add_handle({str_ref(args.str(1)), m.type, m.bits, f}));
}

// The handle is gone whatever fclose answers; a failure (a write that could not be flushed)
// is still reported, since data was lost.
package bf_file_close(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    package fault;
    if (!usable_handle(args, 0, &fault)) return fault;
    errno = 0;
    const char *name;
    int rc = remove_handle(args.num(1), &name);
    Var value = str_var(name);
    if (rc != 0) return file_error(value);
    free_var(value);
    return no_var_pack();
}

package bf_file_name(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    package fault;
    file_handle *h = usable_handle(args, 0, &fault);
    return h ? make_var_pack(name_of(*h)) : fault;
}

package bf_file_openmode(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    package fault;
    file_handle *h = usable_handle(args, 0, &fault);
    return h ? make_var_pack(str_dup_var(mode_of(*h).c_str())) : fault;
}

// ---- built-ins: reading ----

package bf_file_readline(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    package fault;
    off_t start;
    file_handle *h = reading_handle(args, &start, &fault);
    if (!h) return fault;
    stream_ptr s = fresh_stream();
    try {
        stream_exceptions_guard guard;
        if (read_filtered_line(*h, s.get()) == 0) return file_error(str_dup_var("readline"));
        return make_var_pack(text_of(s.get()));
    } catch (const stream_too_big &) {
        return space_at(*h, start);
    }
}

package bf_file_readlines(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    Num start = args.num(2), end = args.num(3);
    if (start < 1 || end < start) return make_error_pack(E_INVARG);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    package fault;
    file_handle *h = rewound_handle(args, &fault);
    if (!h) return fault;
    for (Num line = 1; line < start; line++)
        if (skip_line(h->file) == 0) return file_error(str_dup_var("read_line"));
    off_t mark = ftello(h->file);
    bounded_list lines;
    stream_ptr s = fresh_stream();
    try {
        stream_exceptions_guard guard;
        for (Num wanted = end - start + 1; wanted > 0; wanted--) {
            if (read_filtered_line(*h, s.get()) == 0) break;
            if (!lines.add(text_of(s.get()))) return space_at(*h, mark);
        }
    } catch (const stream_too_big &) {
        return space_at(*h, mark);
    }
    if (ferror(h->file)) return file_error(str_dup_var("read_line"));
    if (fseeko(h->file, mark, SEEK_SET) != 0) return file_error(str_dup_var("seeking"));
    return lines.answer();
}

package bf_file_read(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    package fault;
    off_t start;
    file_handle *h = reading_handle(args, &start, &fault);
    if (!h) return fault;
    if (args.num(2) < 0) return make_error_pack(E_INVARG);
    stream_ptr s = fresh_stream();
    try {
        stream_exceptions_guard guard;
        size_t total = 0;
        for (uint64_t left = static_cast<uint64_t>(args.num(2)); left > 0;) {
            char chunk[CHUNK];
            size_t want = static_cast<size_t>(std::min<uint64_t>(left, CHUNK));
            size_t got = fread(chunk, 1, want, h->file);
            add_filtered(s.get(), *h->type, chunk, got);
            total += got;
            left -= got;
            if (got < want) break;
        }
        if (total == 0) return file_error(name_of(*h));
        return make_var_pack(text_of(s.get()));
    } catch (const stream_too_big &) {
        return space_at(*h, start);
    }
}

package bf_file_grep(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    package fault;
    file_handle *h = rewound_handle(args, &fault);
    if (!h) return fault;
    bool all = args.flag(3);
    bounded_list hits;
    stream_ptr s = fresh_stream();
    try {
        stream_exceptions_guard guard;
        for (Num number = 1;; number++) {
            reset_stream(s.get());
            auto add = [&s](const char *bytes, size_t len) {
                stream_add_bytes(s.get(), bytes, len);
            };
            if (read_line(h->file, add) == 0) break;
            std::string_view line = line_text(s.get());
            if (!strindex(line.data(), static_cast<int>(line.size()), args.str(2),
                          args.str_length(2), 0))
                continue;
            Var hit = new_list(2);
            hit.v.list[1] = str_var(str_dup_n(line.data(), line.size()));
            hit.v.list[2] = int_var(number);
            if (!hits.add(hit)) return make_space_pack();
            if (!all) break;
        }
    } catch (const stream_too_big &) {
        return make_space_pack();
    }
    if (ferror(h->file)) return file_error(name_of(*h));
    return hits.answer();
}

package bf_file_count_lines(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    package fault;
    file_handle *h = rewound_handle(args, &fault);
    if (!h) return fault;
    Num lines = 0;
    char chunk[CHUNK], last = '\n';
    for (size_t got; (got = fread(chunk, 1, CHUNK, h->file)) > 0; last = chunk[got - 1])
        lines += std::count(chunk, chunk + got, '\n');
    if (ferror(h->file)) return file_error(name_of(*h));
    return make_int_pack(lines + (last != '\n'));
}

// ---- built-ins: writing ----

// A writable handle turned to writing, with string argument 2 through its out filter in
// *bytes and *len; the error number cleared afterwards. Null with *fault set otherwise,
// also for a binary string that does not decode.
file_handle *writing_handle(const bf_args &args, const char **bytes, int *len, package *fault) {
    file_handle *h = usable_handle(args, MODE_WRITE, fault);
    if (!h) return nullptr;
    *bytes = h->type->out(args.str(2), len);
    if (!*bytes) {
        *fault = make_raise_pack(E_INVARG, INVALID_BINARY_MSG, args.ref(1));
        return nullptr;
    }
    turn_to(*h, transfer::WRITING);
    errno = 0;
    return h;
}

bool flush_if_asked(const file_handle &h) {
    return !(h.mode & MODE_FLUSH) || fflush(h.file) == 0;
}

package bf_file_writeline(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    package fault;
    const char *bytes;
    int len;
    file_handle *h = writing_handle(args, &bytes, &len, &fault);
    if (!h) return fault;
    size_t n = strnlen(bytes, static_cast<size_t>(len));
    if (fwrite(bytes, 1, n, h->file) != n || putc_unlocked('\n', h->file) == EOF ||
        !flush_if_asked(*h))
        return file_error(name_of(*h));
    return no_var_pack();
}

package bf_file_write(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    package fault;
    const char *bytes;
    int len;
    file_handle *h = writing_handle(args, &bytes, &len, &fault);
    if (!h) return fault;
    size_t written = fwrite(bytes, 1, static_cast<size_t>(len), h->file);
    if (written == 0 || !flush_if_asked(*h)) return file_error(name_of(*h));
    return make_int_pack(static_cast<Num>(written));
}

// ---- built-ins: position ----

struct whence_name {
    const char *name;
    int whence;
};
constexpr whence_name WHENCE_NAMES[] = {
    {"SEEK_SET", SEEK_SET}, {"SEEK_CUR", SEEK_CUR}, {"SEEK_END", SEEK_END}};

package bf_file_flush(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    package fault;
    file_handle *h = usable_handle(args, 0, &fault);
    if (!h) return fault;
    errno = 0;
    if (fflush(h->file) != 0) return file_error(str_dup_var("flushing"));
    h->last = transfer::NONE;
    return no_var_pack();
}

package bf_file_seek(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    package fault;
    file_handle *h = usable_handle(args, 0, &fault);
    if (!h) return fault;
    const whence_name *w = nullptr;
    for (const whence_name &candidate : WHENCE_NAMES)
        if (ascii_strcasecmp(candidate.name, args.str(3)) == 0) w = &candidate;
    if (!w) return make_raise_pack(E_INVARG, INVALID_WHENCE_MSG, int_var(0));
    errno = 0;
    if (fseeko(h->file, args.num(2), w->whence) != 0) return file_error(name_of(*h));
    h->last = transfer::NONE;
    return no_var_pack();
}

package bf_file_tell(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    package fault;
    file_handle *h = usable_handle(args, 0, &fault);
    if (!h) return fault;
    errno = 0;
    off_t at = ftello(h->file);
    return at < 0 ? file_error(name_of(*h)) : make_int_pack(at);
}

package bf_file_eof(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    package fault;
    file_handle *h = usable_handle(args, 0, &fault);
    return h ? make_int_pack(feof(h->file) ? 1 : 0) : fault;
}

// ---- built-ins: directories and files ----

struct type_name {
    mode_t type;
    const char *name;
};
constexpr type_name TYPE_NAMES[] = {{S_IFREG, "reg"},
                                    {S_IFDIR, "dir"},
                                    {S_IFIFO, "fifo"},
                                    {S_IFBLK, "block"},
                                    {S_IFSOCK, "socket"}};

const char *type_of(const struct stat &st) {
    for (const type_name &t : TYPE_NAMES)
        if ((st.st_mode & S_IFMT) == t.type) return t.name;
    return "unknown";
}

Var permissions_of(const struct stat &st) {
    char digits[8];
    snprintf(digits, sizeof digits, "%03o", static_cast<unsigned>(st.st_mode & 0777));
    return str_dup_var(digits);
}

// {name, type, mode, size} of an entry, examined by its path; false with errno set.
bool entry_details(const std::string &dir, const char *name, Var *details) {
    struct stat st;
    std::string path = dir.empty() ? std::string(name) : dir + "/" + name;
    if (stat_below(path, &st) < 0) return false;
    Var d = new_list(4);
    d.v.list[1] = str_dup_var(name);
    d.v.list[2] = str_dup_var(type_of(st));
    d.v.list[3] = permissions_of(st);
    d.v.list[4] = int_var(st.st_size);
    *details = d;
    return true;
}

struct dir_closer {
    void operator()(DIR *d) const { closedir(d); }
};
using dir_ptr = std::unique_ptr<DIR, dir_closer>;

// Names holding a line feed are left out: no Vesk string can name them again, and a string
// holding one would break the database file's lines.
bool listable(const char *name) {
    return strcmp(name, ".") != 0 && strcmp(name, "..") != 0 && !strchr(name, '\n');
}

package bf_file_list(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    std::string rel;
    if (!path_arg(args, 1, &rel)) return invalid_path(args, 1);
    fd_holder fd(open_below(rel, O_RDONLY | O_DIRECTORY));
    dir_ptr dir(fd ? fdopendir(fd.get()) : nullptr);
    if (!dir) return path_failure(args, 1, args.ref(1));
    fd.release();
    bool detailed = args.flag(2);
    bounded_list entries;
    for (;;) {
        errno = 0;
        const dirent *entry = readdir(dir.get());
        if (!entry) break;
        if (!listable(entry->d_name)) continue;
        Var v;
        if (!detailed)
            v = str_dup_var(entry->d_name);
        else if (!entry_details(rel, entry->d_name, &v))
            return path_failure(args, 1, args.ref(1));
        if (!entries.add(v)) return make_space_pack();
    }
    if (errno != 0) return file_error(args.ref(1));
    return entries.answer();
}

// Runs op(directory, name) on the place of path argument 1; answers 0, or its failure with
// the path as given.
template <typename Op> package at_place(const bf_args &args, Op op) {
    std::string rel;
    if (!path_arg(args, 1, &rel)) return invalid_path(args, 1);
    entry_place place;
    if (place_of(rel, &place) < 0 || op(place.dir.get(), place.name.c_str()) < 0)
        return path_failure(args, 1, args.ref(1));
    return no_var_pack();
}

package bf_file_mkdir(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    return at_place(args, [](int dir, const char *name) { return mkdirat(dir, name, 0777); });
}

package bf_file_rmdir(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    return at_place(args,
                    [](int dir, const char *name) { return unlinkat(dir, name, AT_REMOVEDIR); });
}

package bf_file_remove(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    return at_place(args, [](int dir, const char *name) { return unlinkat(dir, name, 0); });
}

package bf_file_rename(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    std::string old_rel, new_rel;
    if (!path_arg(args, 1, &old_rel)) return invalid_path(args, 1);
    if (!path_arg(args, 2, &new_rel)) return invalid_path(args, 2);
    entry_place from, to;
    if (place_of(old_rel, &from) < 0) return path_failure(args, 1, str_dup_var("rename"));
    if (place_of(new_rel, &to) < 0) return path_failure(args, 2, str_dup_var("rename"));
    errno = 0;
    if (renameat(from.dir.get(), from.name.c_str(), to.dir.get(), to.name.c_str()) != 0)
        return file_error(str_dup_var("rename"));
    return no_var_pack();
}

// Three octal digits; -1 otherwise.
int permissions_arg(const bf_args &args, int i) {
    std::string_view m(args.str(i), static_cast<size_t>(args.str_length(i)));
    if (m.size() != 3 || m.find_first_not_of("01234567") != std::string_view::npos) return -1;
    return (m[0] - '0') << 6 | (m[1] - '0') << 3 | (m[2] - '0');
}

// fchmod refuses an O_PATH descriptor; its name under /proc does not, and unlike a path it
// cannot be swapped for a link between the resolution and the change.
int chmod_opened(int fd, mode_t mode) {
    char name[32];
    snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
    return chmod(name, mode);
}

package bf_file_chmod(Var arglist, unsigned char, void *, Objid progr) {
    bf_args args(arglist);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    int mode = permissions_arg(args, 2);
    if (mode < 0) return make_raise_pack(E_INVARG, INVALID_MODE_MSG, int_var(0));
    std::string rel;
    if (!path_arg(args, 1, &rel)) return invalid_path(args, 1);
    fd_holder fd(open_below(rel, O_PATH));
    if (!fd || chmod_opened(fd.get(), static_cast<mode_t>(mode)) != 0)
        return path_failure(args, 1, str_dup_var("chmod"));
    return no_var_pack();
}

// ---- built-ins: examining ----

// Examines argument 1, a path (followed below files/) or an open handle, and answers what
// `answer` makes of it; failures carry the path as given or the handle's name.
template <typename Answer> package examine(Var arglist, Objid progr, Answer answer) {
    bf_args args(arglist);
    if (!is_wizard(progr)) return make_error_pack(E_PERM);
    struct stat st;
    if (args[1].type == TYPE_STR) {
        std::string rel;
        if (!path_arg(args, 1, &rel)) return invalid_path(args, 1);
        if (stat_below(rel, &st) < 0) return path_failure(args, 1, args.ref(1));
    } else {
        package fault;
        file_handle *h = usable_handle(args, 0, &fault);
        if (!h) return fault;
        if (fstat(fileno(h->file), &st) != 0) return file_error(name_of(*h));
    }
    return answer(st);
}

package bf_file_size(Var arglist, unsigned char, void *, Objid progr) {
    return examine(arglist, progr, [](const struct stat &st) { return make_int_pack(st.st_size); });
}

package bf_file_mode(Var arglist, unsigned char, void *, Objid progr) {
    return examine(arglist, progr,
                   [](const struct stat &st) { return make_var_pack(permissions_of(st)); });
}

package bf_file_type(Var arglist, unsigned char, void *, Objid progr) {
    return examine(arglist, progr,
                   [](const struct stat &st) { return make_var_pack(str_dup_var(type_of(st))); });
}

package bf_file_last_access(Var arglist, unsigned char, void *, Objid progr) {
    return examine(arglist, progr,
                   [](const struct stat &st) { return make_int_pack(st.st_atime); });
}

package bf_file_last_modify(Var arglist, unsigned char, void *, Objid progr) {
    return examine(arglist, progr,
                   [](const struct stat &st) { return make_int_pack(st.st_mtime); });
}

package bf_file_last_change(Var arglist, unsigned char, void *, Objid progr) {
    return examine(arglist, progr,
                   [](const struct stat &st) { return make_int_pack(st.st_ctime); });
}

// {size, type, mode, owner, group, access, modification and change times}; owner and group
// are always empty.
package bf_file_stat(Var arglist, unsigned char, void *, Objid progr) {
    return examine(arglist, progr, [](const struct stat &st) {
        Var r = new_list(8);
        r.v.list[1] = int_var(st.st_size);
        r.v.list[2] = str_dup_var(type_of(st));
        r.v.list[3] = permissions_of(st);
        r.v.list[4] = str_var(empty_string());
        r.v.list[5] = str_var(empty_string());
        r.v.list[6] = int_var(st.st_atime);
        r.v.list[7] = int_var(st.st_mtime);
        r.v.list[8] = int_var(st.st_ctime);
        return make_var_pack(r);
    });
}

constexpr bf_spec fileio_builtins[] = {
    {"file_version", 0, 0, bf_file_version},
    {"file_handles", 0, 0, bf_file_handles},
    {"file_open", 2, 2, bf_file_open, {TYPE_STR, TYPE_STR}},
    {"file_close", 1, 1, bf_file_close, {TYPE_INT}},
    {"file_name", 1, 1, bf_file_name, {TYPE_INT}},
    {"file_openmode", 1, 1, bf_file_openmode, {TYPE_INT}},
    {"file_readline", 1, 1, bf_file_readline, {TYPE_INT}},
    {"file_readlines", 3, 3, bf_file_readlines, {TYPE_INT, TYPE_INT, TYPE_INT}},
    {"file_writeline", 2, 2, bf_file_writeline, {TYPE_INT, TYPE_STR}},
    {"file_grep", 2, 3, bf_file_grep, {TYPE_INT, TYPE_STR, TYPE_INT}},
    {"file_read", 2, 2, bf_file_read, {TYPE_INT, TYPE_INT}},
    {"file_write", 2, 2, bf_file_write, {TYPE_INT, TYPE_STR}},
    {"file_flush", 1, 1, bf_file_flush, {TYPE_INT}},
    {"file_seek", 3, 3, bf_file_seek, {TYPE_INT, TYPE_INT, TYPE_STR}},
    {"file_tell", 1, 1, bf_file_tell, {TYPE_INT}},
    {"file_eof", 1, 1, bf_file_eof, {TYPE_INT}},
    {"file_count_lines", 1, 1, bf_file_count_lines, {TYPE_INT}},
    {"file_list", 1, 2, bf_file_list, {TYPE_STR, TYPE_ANY}},
    {"file_mkdir", 1, 1, bf_file_mkdir, {TYPE_STR}},
    {"file_rmdir", 1, 1, bf_file_rmdir, {TYPE_STR}},
    {"file_remove", 1, 1, bf_file_remove, {TYPE_STR}},
    {"file_rename", 2, 2, bf_file_rename, {TYPE_STR, TYPE_STR}},
    {"file_chmod", 2, 2, bf_file_chmod, {TYPE_STR, TYPE_STR}},
    {"file_size", 1, 1, bf_file_size, {TYPE_ANY}},
    {"file_mode", 1, 1, bf_file_mode, {TYPE_ANY}},
    {"file_type", 1, 1, bf_file_type, {TYPE_ANY}},
    {"file_last_access", 1, 1, bf_file_last_access, {TYPE_ANY}},
    {"file_last_modify", 1, 1, bf_file_last_modify, {TYPE_ANY}},
    {"file_last_change", 1, 1, bf_file_last_change, {TYPE_ANY}},
    {"file_stat", 1, 1, bf_file_stat, {TYPE_ANY}},
};

} // namespace

bool file_resolve_path(std::string_view given, std::string *resolved) {
    std::string rel;
    if (!relative_path(given, &rel)) return false;
    *resolved = std::string(ROOT) + "/" + rel;
    return true;
}

void fileio_resolve_by_walk(bool on) {
    walk_forced = on;
}

void register_fileio() {
    register_builtins(fileio_builtins);
}
