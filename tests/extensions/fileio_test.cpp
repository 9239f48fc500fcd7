// The file built-ins: the call table of data/fileio_calls.txt on fixtures the shell makes,
// long lines and raw bytes, stat answers against coreutils' stat, handle limits, FIFOs, the
// size limits, and links planted inside files/ that point out of it, under both resolvers.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "extensions/call_file.h"
#include "extensions/fileio.h"
#include "server/stand_ins.h"

namespace {

using call_file::in_quotes;
using call_file::repeat;
using call_file::WIZARD;

// Evaluates one call written as text with WIZARD as the caller and hands back the answer as text,
// so an INT comes back as digits, a STR keeps its quotes, and a failure reads "raises ..." or
// "aborts".
std::string wiz(const std::string &text) {
    return call_file::call(text, WIZARD);
}

// The raise carries the path exactly as the caller wrote it, not the resolved one: "sub/deep/"
// keeps its final slash and the empty path gives "".
std::string invalid_path(const std::string &path) {
    return "raises E_INVARG \"Invalid pathname\" " + in_quotes(path);
}

// Message and value are the same text here, unlike other file errors, whose value is the path or
// the built-in's name.
const std::string END_OF_FILE = "raises E_FILE \"End of file\" \"End of file\"";
// This is the catchable form of a passed size limit; with max_concat_catchable off the same call
// answers "aborts" instead.
const std::string QUOTA = "raises E_QUOTA \"Resource limit exceeded\" 0";

// Runs a shell command in the test's directory.
void sh(const std::string &command) {
    // A failing command marks the test as failed but does not stop it. In a chain joined by && the
    // first failure gives the status, so later steps cannot hide it.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

// Returns what the command wrote to standard output. Its exit status is dropped and a failed popen
// gives an empty string, so callers have to notice bad output themselves.
std::string sh_output(const std::string &command) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p) return out;
    // c is an int because EOF must stay distinct from the byte FF, which a char could confuse with
    // it.
    for (int c; (c = fgetc(p)) != EOF;)
        out += static_cast<char>(c);
    pclose(p);
    // Only one final line feed goes; any others stay in the result.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// A file that cannot be opened reads as an empty string, so comparing with non-empty contents also
// proves that the file is there.
std::string file_contents(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The script runs in the current directory, so this has to come after SetUp has moved into the
// test's own directory.
void make_fixtures() {
    sh("sh " + call_file::data_path("fileio_fixtures.sh"));
}

// Each test works in a directory of its own (from mkdtemp) holding files/, so that tests
// running in parallel processes never share files; it goes when the test ends.
class FileIo : public call_file::Builtins_With_Options {
  protected:
    // The ASSERTs leave SetUp at the first failure, and TearDown still has to cope with what was
    // done up to then.
    void SetUp() override {
        Builtins::SetUp();
        set_wizard_stand_in(WIZARD, true);
        // Fixes the modes of new files whatever the caller's umask: touch asks for 666, and 022
        // leaves the 644 that the listings expect.
        saved_umask = umask(022);
        char here[PATH_MAX];
        // Taken before the chdir below, since TearDown needs the way back.
        ASSERT_NE(getcwd(here, sizeof here), nullptr);
        home = here;
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char made[] = "/tmp/vantorel-fileio-XXXXXX";
        ASSERT_NE(mkdtemp(made), nullptr);
        dir = made;
        // The tests use relative names such as files/ and outside/. The working directory belongs
        // to the whole process, so two of these tests cannot run at once in one process.
        ASSERT_EQ(chdir(dir.c_str()), 0);
        ASSERT_EQ(mkdir("files", 0777), 0);
    }
    // Handles are closed first, while WIZARD still counts as a wizard, because
    // close_every_handle() makes its calls as WIZARD. Only then is the flag taken away.
    void TearDown() override {
        set_wizard_stand_in(WIZARD, true);
        close_every_handle();
        set_wizard_stand_in(WIZARD, false);
        // The switch outlives a test, so a test by the walk would otherwise change the resolver
        // for the next one.
        fileio_resolve_by_walk(false);
        EXPECT_EQ(chdir(home.c_str()), 0);
        // dir is still empty when mkdtemp failed; without this check the chmod would run with no
        // path.
        if (!dir.empty()) {
            // A test may leave directories of mode 000, such as files/shut, which an ordinary user
            // could not list or empty.
            sh("chmod -R u+rwx " + dir);
            std::filesystem::remove_all(dir);
        }
        umask(saved_umask);
        Builtins_With_Options::TearDown();
    }

    // Calls file_handles through the registry instead of wiz(), because the loop needs the numbers
    // themselves and not their text.
    static void close_every_handle() {
        package p =
            call_bi_func(number_func_by_name("file_handles"), new_list(0), 1, WIZARD, nullptr);
        if (p.kind != package::PACK_VALUE) {
            builtin_calls::answer(p);
            return;
        }
        // List elements start at 1. The handle numbers come from the list because they can have
        // gaps, as in {1, 3}.
        for (Num i = 1; i <= list_length(p.u.ret); i++)
            wiz("file_close(" + std::to_string(p.u.ret.v.list[i].v.num) + ")");
        free_var(p.u.ret);
    }

    // Replaces all options set before: one named limit, or none when option is null, plus whether
    // passing it raises E_QUOTA (true) or aborts the task (false). load_server_options() comes
    // last so that it takes in the new settings.
    static void limits(const char *option, bool catchable) {
        clear_server_options_stand_in();
        if (option) set_server_option_stand_in(option, int_var(1021)); // the smallest there is
        set_server_option_stand_in("max_concat_catchable", int_var(catchable));
        load_server_options();
    }

    // dir is filled only once mkdtemp has succeeded, which tells TearDown whether there is a
    // directory to remove.
    std::string home, dir;
    mode_t saved_umask = 022;
};

TEST_F(FileIo, CallTableOnShellFixtures) {
    make_fixtures();
    call_file::run_file("fileio_calls.txt");
}

// The same calls with paths walked a component at a time, as on kernels without openat2.
TEST_F(FileIo, CallTableByTheWalk) {
    // Both table tests read the same expected answers, so the two resolvers have to agree on every
    // call in it.
    fileio_resolve_by_walk(true);
    make_fixtures();
    call_file::run_file("fileio_calls.txt");
}

// Lines longer than the reading chunk come back whole; a count reads exactly that many bytes.
TEST_F(FileIo, LongLinesAndCounts) {
    // The first line is 9999 x's and a line feed, 10000 bytes in all, followed by the 4 bytes of
    // "end" and its line feed.
    sh("head -c 9999 /dev/zero | tr '\\000' x > files/long.txt && printf '\\nend\\n' >> "
       "files/long.txt");
    sh("head -c 10000 /dev/zero > files/zeros.bin && printf 'tail\\n' >> files/zeros.bin");
    std::string xs(9999, 'x');
    EXPECT_EQ(wiz("file_open(\"long.txt\", \"r-tn\")"), "1");
    EXPECT_EQ(wiz("file_readline(1)"), in_quotes(xs));
    EXPECT_EQ(wiz("file_readline(1)"), "\"end\"");
    EXPECT_EQ(wiz("file_readlines(1, 1, 2)"), "{" + in_quotes(xs) + ", \"end\"}");
    // The pattern matches without regard to case, and the number beside the line is its line
    // number, counted from 1.
    EXPECT_EQ(wiz("file_grep(1, \"END\")"), "{{\"end\", 2}}");
    EXPECT_EQ(wiz("file_grep(1, \"xx\", 1)"), "{{" + in_quotes(xs) + ", 1}}");
    EXPECT_EQ(wiz("file_count_lines(1)"), "2");
    // The byte counts that follow need a known start, so the position goes back to 0.
    EXPECT_EQ(wiz("file_seek(1, 0, \"SEEK_SET\")"), "0");
    EXPECT_EQ(wiz("file_read(1, 5000)"), in_quotes(std::string(5000, 'x')));
    EXPECT_EQ(wiz("file_tell(1)"), "5000");
    // These are bytes 5000 to 9999: 4999 x's and the line feed, which text mode leaves out of the
    // answer although it was read.
    EXPECT_EQ(wiz("file_read(1, 5000)"), in_quotes(std::string(4999, 'x')));
    EXPECT_EQ(wiz("file_read(1, 5000)"), "\"end\"");
    // Ten thousand NUL bytes: nothing of them in text mode, each one in binary mode.
    EXPECT_EQ(wiz("file_open(\"zeros.bin\", \"r-tn\")"), "2");
    EXPECT_EQ(wiz("file_readline(2)"), "\"tail\"");
    EXPECT_EQ(wiz("file_open(\"zeros.bin\", \"r-bn\")"), "3");
    // In binary mode the line keeps its line feed, written ~0A, and every NUL becomes the three
    // characters ~00.
    EXPECT_EQ(wiz("file_readline(3)"), in_quotes(repeat("~00", 10000) + "tail~0A"));
    EXPECT_EQ(wiz("file_seek(3, 0, \"SEEK_SET\")"), "0");
    EXPECT_EQ(wiz("file_read(3, 5000)"), in_quotes(repeat("~00", 5000)));
    // 5005 bytes are left, fewer than asked for. A short read answers with what there is; only the
    // next call, finding nothing, raises the end of file.
    EXPECT_EQ(wiz("file_read(3, 100000)"), in_quotes(repeat("~00", 5000) + "tail~0A"));
    EXPECT_EQ(wiz("file_read(3, 1)"), END_OF_FILE);
}

// grep hands back a line's own bytes, CR and high bytes included.
TEST_F(FileIo, GrepKeepsTheLinesBytes) {
    make_fixtures();
    EXPECT_EQ(wiz("file_open(\"crlf.txt\", \"r-tn\")"), "1");
    EXPECT_EQ(wiz("file_grep(1, \"\", 1)"),
              "{{\"one\r\", 1}, {\"two\r\", 2}, {\"\r\", 3}, {\"last\", 4}}");
    EXPECT_EQ(wiz("file_open(\"high.bin\", \"r-bn\")"), "2");
    // The bytes come back raw, not as ~XX, even though this handle is in binary mode.
    EXPECT_EQ(wiz("file_grep(2, \"CAF\")"), "{{\"caf\xC3\xA9 \xFF\x80\", 1}}");
}

// What file_stat's type names a line of coreutils' "%F".
std::string type_word(const std::string &coreutils) {
    // coreutils gives an empty regular file a name of its own, so two rows lead to "reg".
    static const std::pair<const char *, const char *> words[] = {
        {"regular file", "reg"}, {"regular empty file", "reg"}, {"directory", "dir"},
        {"fifo", "fifo"},        {"socket", "socket"},          {"block special file", "block"}};
    for (const auto &[long_name, word] : words)
        if (coreutils == long_name) return word;
    return "unknown";
}

// file_stat's answer as coreutils' stat sees the file (links followed).
std::string coreutils_stat(const std::string &path) {
    // -L follows links, so inner_link is compared by its target. The fields are size, type, octal
    // mode, then access, modify and change times in seconds.
    std::string line = sh_output("stat -L -c '%s|%F|%a|%X|%Y|%Z' 'files/" + path + "'");
    std::vector<std::string> f;
    std::stringstream in(line);
    for (std::string field; std::getline(in, field, '|');)
        f.push_back(field);
    // When stat fails, the line is empty and splits into no fields. The text returned then cannot
    // equal an answer, and the indexing below is never reached.
    if (f.size() != 6) return "stat gave " + line;
    char mode[8];
    // %a is octal, hence the base 8. The mask leaves the nine permission bits and %03o pads them,
    // so a mode of 0 would read "000".
    snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(std::stoul(f[2], nullptr, 8) & 0777));
    return "{" + f[0] + ", \"" + type_word(f[1]) + "\", \"" + mode + "\", \"\", \"\", " + f[3] +
           ", " + f[4] + ", " + f[5] + "}";
}

// Binding is what creates the entry in the file system, and it stays after the close, so no socket
// needs to remain open.
void make_socket(const char *path) {
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr starts zeroed and one byte is held back, so the copied path always ends in a NUL.
    strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    close(s);
}

TEST_F(FileIo, StatAnswersAgreeWithCoreutils) {
    make_fixtures();
    // The set-user-ID and sticky bits are set to show that they do not reach the answer: 4755 is
    // expected as "755" and 1777 as "777".
    sh("chmod 640 files/crlf.txt && chmod 4755 files/tab.txt && chmod 1777 files/sub");
    // Access and modify times are set far apart, and the change time is the present, so an answer
    // with two of them swapped cannot match.
    sh("touch -a -d @1000000000 files/crlf.txt && touch -m -d @1234567890 files/crlf.txt");
    sh("mkfifo -m 600 files/fifo && ln -s sub/inner.txt files/inner_link");
    make_socket("files/sock");
    // The last path is empty and stands for files/ itself.
    std::vector<std::string> paths = {"crlf.txt", "empty.txt", "tab.txt",    "sub",
                                      "fifo",     "sock",      "inner_link", ""};
    // Character devices (and anything else) are "unknown"; making one takes a privilege.
    if (mknod("files/chr", S_IFCHR | 0600, makedev(1, 3)) == 0) paths.push_back("chr");
    for (const std::string &path : paths) {
        std::string got = wiz("file_stat(" + in_quotes(path) + ")");
        std::string expected = coreutils_stat(path);
        EXPECT_EQ(got, expected) << path;
        // {size, type, mode, "", "", access, modify, change}: each also on its own.
        std::vector<std::string> f;
        // Drops the outer braces. Splitting at commas is enough because no field holds one.
        std::stringstream in(expected.substr(1, expected.size() - 2));
        for (std::string field; std::getline(in, field, ',');)
            f.push_back(field.substr(field.find_first_not_of(' ')));
        // Stops here unless all eight fields are present, since f[7] is used below.
        ASSERT_EQ(f.size(), 8u) << expected;
        std::string arg = "(" + in_quotes(path) + ")";
        EXPECT_EQ(wiz("file_size" + arg), f[0]) << path;
        EXPECT_EQ(wiz("file_type" + arg), f[1]) << path;
        EXPECT_EQ(wiz("file_mode" + arg), f[2]) << path;
        // f[3] and f[4] are the two empty strings, so the times begin at f[5].
        EXPECT_EQ(wiz("file_last_access" + arg), f[5]) << path;
        EXPECT_EQ(wiz("file_last_modify" + arg), f[6]) << path;
        EXPECT_EQ(wiz("file_last_change" + arg), f[7]) << path;
    }
    EXPECT_EQ(wiz("file_open(\"crlf.txt\", \"r-tn\")"), "1");
    // file_stat takes an open handle's number as well as a path.
    EXPECT_EQ(wiz("file_stat(1)"), coreutils_stat("crlf.txt"));
}

TEST_F(FileIo, AtMost256HandlesByDefault) {
    sh("printf 'x\\n' > files/a.txt");
    const std::string open = "file_open(\"a.txt\", \"r-tn\")";
    // Numbers are given out from 1 upwards. ASSERT ends the test at the first wrong one instead of
    // failing for all that follow.
    for (int i = 1; i <= 256; i++)
        ASSERT_EQ(wiz(open), std::to_string(i));
    EXPECT_EQ(wiz(open), "raises E_QUOTA \"Too many files open\" 0");
    EXPECT_EQ(wiz("file_close(100)"), "0");
    // Closing handle 100 frees a place but not its number: the next handle is 257, and with that
    // the count is back at 256.
    EXPECT_EQ(wiz(open), "257");
    EXPECT_EQ(wiz(open), "raises E_QUOTA \"Too many files open\" 0");
}

// The limit is read at each open; a failed open takes no number.
TEST_F(FileIo, TheHandleLimitIsAServerOption) {
    sh("printf 'x\\n' > files/a.txt");
    const std::string open = "file_open(\"a.txt\", \"r-tn\")";
    // No load_server_options() here, unlike in limits(): the open has to see the new value by
    // itself.
    set_server_option_stand_in("file_io_max_files", int_var(2));
    EXPECT_EQ(wiz(open), "1");
    EXPECT_EQ(wiz(open), "2");
    EXPECT_EQ(wiz(open), "raises E_QUOTA \"Too many files open\" 0");
    EXPECT_EQ(wiz("file_close(2)"), "0");
    EXPECT_EQ(wiz("file_open(\"nosuch\", \"r-tn\")"),
              "raises E_FILE \"No such file or directory\" \"file_open\"");
    // Handle 1 is open and 2 is closed, so there is room for one more. The failed open in between
    // took nothing, hence 3 and not 4.
    EXPECT_EQ(wiz(open), "3");
    EXPECT_EQ(wiz("file_handles()"), "{1, 3}");
    // A limit of 0 refuses every open, but a handle opened earlier can still be closed.
    set_server_option_stand_in("file_io_max_files", int_var(0));
    EXPECT_EQ(wiz("file_close(3)"), "0");
    EXPECT_EQ(wiz(open), "raises E_QUOTA \"Too many files open\" 0");
}

TEST_F(FileIo, OpeningAFifoNeverBlocks) {
    sh("mkfifo files/fifo");
    alarm(10); // a blocking open would hold the test until ctest's time-out
    // Without a reader, a non-blocking open for writing fails at once. The read end below opens
    // without a writer, and after that the write end succeeds.
    EXPECT_EQ(wiz("file_open(\"fifo\", \"w-tf\")"),
              "raises E_FILE \"No such device or address\" \"file_open\"");
    EXPECT_EQ(wiz("file_open(\"fifo\", \"r-tn\")"), "1");
    EXPECT_EQ(wiz("file_open(\"fifo\", \"w-tf\")"), "2");
    // The f in "w-tf" makes the line readable before the handle is closed, as the next call shows.
    EXPECT_EQ(wiz("file_writeline(2, \"through\")"), "0");
    EXPECT_EQ(wiz("file_readline(1)"), "\"through\"");
    EXPECT_EQ(wiz("file_close(2)"), "0");
    // With the only writer gone and the FIFO empty, the reader finds the end of the file instead
    // of waiting.
    EXPECT_EQ(wiz("file_readline(1)"), END_OF_FILE);
    EXPECT_EQ(wiz("file_type(1)"), "\"fifo\"");
    // Cancels the alarm, which would otherwise end the process during a later test.
    alarm(0);
}

// A write that close cannot flush (the FIFO's reader has gone) is reported; the handle goes.
TEST_F(FileIo, ALostWriteAtCloseIsReported) {
    sh("mkfifo files/fifo");
    void (*saved)(int) = signal(SIGPIPE, SIG_IGN); // as the server has it
    EXPECT_EQ(wiz("file_open(\"fifo\", \"r-tn\")"), "1");
    EXPECT_EQ(wiz("file_open(\"fifo\", \"w-tn\")"), "2");
    // With n in the mode the line waits in the buffer, so this answers 0 although the FIFO has
    // received nothing.
    EXPECT_EQ(wiz("file_writeline(2, \"held back\")"), "0");
    EXPECT_EQ(wiz("file_close(1)"), "0");
    // The buffered line goes out only now, after the reader was closed. With SIGPIPE ignored the
    // write fails with an error instead of ending the process.
    EXPECT_EQ(wiz("file_close(2)"), "raises E_FILE \"Broken pipe\" \"fifo\"");
    EXPECT_EQ(wiz("file_handles()"), "{}");
    signal(SIGPIPE, saved);
}

// No Vesk string can name such an entry again, and one holding a line feed would break the
// database file's lines.
TEST_F(FileIo, NamesHoldingALineFeedAreLeftOut) {
    // The shell's $(...) strips only line feeds at the end, so the one in the middle of the name
    // survives.
    sh("touch files/plain \"files/$(printf 'two\\nlines')\"");
    // Written to a pipe, ls prints names raw, so two files make three lines. This proves that the
    // odd name exists before the listings leave it out.
    EXPECT_EQ(sh_output("ls files | wc -l"), "3");
    EXPECT_EQ(wiz("file_list(\"\")"), "{\"plain\"}");
    // With the second argument each entry is {name, type, mode, size}.
    EXPECT_EQ(wiz("file_list(\"\", 1)"), "{{\"plain\", \"reg\", \"644\", 0}}");
}

TEST_F(FileIo, ReadsPastTheStringLimitAnswerTheSpacePackage) {
    sh("head -c 5000 /dev/zero | tr '\\000' x > files/long.txt && printf '\\nend\\n' >> "
       "files/long.txt");
    sh("head -c 400 /dev/zero > files/zeros.bin");
    limits("max_string_concat", true);
    EXPECT_EQ(wiz("file_open(\"long.txt\", \"r-tn\")"), "1");
    EXPECT_EQ(wiz("file_readline(1)"), QUOTA);
    EXPECT_EQ(wiz("file_tell(1)"), "0"); // nothing was lost to the limit
    // Only 5005 bytes are there, but that is still past the limit of 1021; the position again
    // stays where it was.
    EXPECT_EQ(wiz("file_read(1, 100000)"), QUOTA);
    EXPECT_EQ(wiz("file_tell(1)"), "0");
    EXPECT_EQ(wiz("file_read(1, 1000)"), in_quotes(std::string(1000, 'x')));
    EXPECT_EQ(wiz("file_readlines(1, 1, 2)"), QUOTA);
    EXPECT_EQ(wiz("file_grep(1, \"end\")"), QUOTA); // the long line cannot be held
    // The limit measures the binary string: 300 bytes of NUL take 900 characters, 400 too many.
    EXPECT_EQ(wiz("file_open(\"zeros.bin\", \"r-bn\")"), "2");
    EXPECT_EQ(wiz("file_read(2, 400)"), QUOTA);
    EXPECT_EQ(wiz("file_read(2, 300)"), in_quotes(repeat("~00", 300)));
    limits("max_string_concat", false);
    EXPECT_EQ(wiz("file_seek(1, 1000, \"SEEK_SET\")"), "0");
    EXPECT_EQ(wiz("file_readline(1)"), "aborts");
    limits(nullptr, false);
    // The aborted read left the position at 1000, so with the limit lifted the remaining 4000 x's
    // of the line come back.
    EXPECT_EQ(wiz("file_readline(1)"), in_quotes(std::string(4000, 'x')));
}

TEST_F(FileIo, ListsPastTheListLimitAnswerTheSpacePackage) {
    sh("seq 1 500 | sed 's/^/line /' > files/many.txt");
    // Every sh() has a shell of its own, so this cd ends with the command and the test stays where
    // it was.
    sh("mkdir files/crowd && cd files/crowd && touch $(seq 1 200)");
    limits("max_list_value_bytes", true);
    EXPECT_EQ(wiz("file_open(\"many.txt\", \"r-tn\")"), "1");
    // The 500 lines hold at least 6 characters each, 3000 bytes of text alone against a limit of
    // 1021.
    EXPECT_EQ(wiz("file_readlines(1, 1, 500)"), QUOTA);
    EXPECT_EQ(wiz("file_readlines(1, 1, 2)"), "{\"line 1\", \"line 2\"}");
    EXPECT_EQ(wiz("file_grep(1, \"LINE\", 1)"), QUOTA);
    EXPECT_EQ(wiz("file_grep(1, \"line 7\")"), "{{\"line 7\", 7}}");
    // The 200 names have only 492 characters between them; it is the cost of each string in the
    // list that passes the limit.
    EXPECT_EQ(wiz("file_list(\"crowd\")"), QUOTA);
    EXPECT_EQ(wiz("file_list(\"crowd\", 1)"), QUOTA);
    limits("max_list_value_bytes", false);
    EXPECT_EQ(wiz("file_readlines(1, 1, 500)"), "aborts");
}

TEST_F(FileIo, TheSystemsRefusalsAreFileErrors) {
    if (geteuid() == 0) GTEST_SKIP() << "the superuser passes every permission check";
    sh("printf 'x\\n' > files/locked && chmod 000 files/locked && mkdir files/shut && chmod 000 "
       "files/shut");
    EXPECT_EQ(wiz("file_open(\"locked\", \"r-tn\")"),
              "raises E_FILE \"Permission denied\" \"file_open\"");
    // Here the value is the path as given, while a failed file_open carries its own name.
    EXPECT_EQ(wiz("file_list(\"shut\")"), "raises E_FILE \"Permission denied\" \"shut\"");
    EXPECT_EQ(wiz("file_size(\"shut/x\")"), "raises E_FILE \"Permission denied\" \"shut/x\"");
    EXPECT_EQ(wiz("file_mkdir(\"shut/x\")"), "raises E_FILE \"Permission denied\" \"shut/x\"");
}

// ---- links planted inside files/ ----

struct link_case {
    // The cases run in order on one tree, so a call may depend on what those before it did.
    std::string call;
    std::string expected;
};

// Links of every shape pointing out of files/ (relative, absolute, through "..", through a
// directory, through another link, dangling), and some that stay inside.
void plant_links(const std::string &dir) {
    make_fixtures();
    // outside/ lies beside files/. The contents and the mode 600 are compared at the end to show
    // that no call reached them.
    sh("mkdir -p outside/emptydir && printf 'secret\\n' > outside/secret && chmod 600 "
       "outside/secret");
    sh("cd files && ln -s ../outside out && ln -s ../outside/secret secret_link && ln -s .. up");
    // Absolute links are refused wherever they lead: abs_inside points at a file within files/ and
    // is still expected to fail.
    sh("cd files && ln -s " + dir + "/outside/secret abs && ln -s " + dir +
       "/files/tab.txt abs_inside");
    // A relative link counts from the directory that holds it, so the links in sub/ need two steps
    // up to leave files/. chain leaves only through its second link, sub/hop.
    sh("cd files && ln -s ../../outside sub/deep && ln -s ../../outside/secret sub/hop && ln -s "
       "sub/hop chain");
    // dangling has no target yet, so following it in an open for writing would create
    // outside/new_file.
    sh("cd files && ln -s ../outside/new_file dangling && ln -s sub/inner.txt inner && ln -s "
       "../tab.txt sub/back");
    // These links have directories of their own because a detailed listing examines every entry:
    // one outward link makes file_list("sub", 1) fail, while clean/ can still be listed.
    sh("cd files && mkdir loops clean spare && ln -s loop loops/loop && ln -s ../tab.txt "
       "clean/tab_link");
    // The target does not exist but lies inside, so opening this link for writing is expected to
    // create sub/made.txt.
    sh("cd files && ln -s ../sub/made.txt spare/dangling_in");
}

std::vector<link_case> link_cases() {
    std::vector<link_case> cases = {
        {"file_open(\"secret_link\", \"r-tn\")", invalid_path("secret_link")},
        {"file_open(\"secret_link\", \"w-tn\")", invalid_path("secret_link")},
        {"file_open(\"out/secret\", \"r-tn\")", invalid_path("out/secret")},
        {"file_open(\"out/created\", \"a-tn\")", invalid_path("out/created")},
        {"file_open(\"abs\", \"r-tn\")", invalid_path("abs")},
        {"file_open(\"abs_inside\", \"r-tn\")", invalid_path("abs_inside")},
        {"file_open(\"up/outside/secret\", \"r-tn\")", invalid_path("up/outside/secret")},
        {"file_open(\"sub/deep/secret\", \"r+tn\")", invalid_path("sub/deep/secret")},
        {"file_open(\"chain\", \"r-tn\")", invalid_path("chain")},
        {"file_open(\"dangling\", \"w-tn\")", invalid_path("dangling")},
        {"file_open(\"loops/loop\", \"r-tn\")",
         "raises E_FILE \"Too many levels of symbolic links\" \"file_open\""},
        {"file_list(\"out\")", invalid_path("out")},
        {"file_list(\"up\", 1)", invalid_path("up")},
        {"file_list(\"sub/deep/\")", invalid_path("sub/deep/")},
        {"file_list(\"\", 1)", invalid_path("")},
        {"file_list(\"sub\", 1)", invalid_path("sub")},
        {"file_mkdir(\"out/newdir\")", invalid_path("out/newdir")},
        {"file_mkdir(\"up/newdir\")", invalid_path("up/newdir")},
        {"file_mkdir(\"sub/deep/newdir\")", invalid_path("sub/deep/newdir")},
        {"file_rmdir(\"out/emptydir\")", invalid_path("out/emptydir")},
        {"file_rmdir(\"sub/deep/emptydir\")", invalid_path("sub/deep/emptydir")},
        {"file_remove(\"out/secret\")", invalid_path("out/secret")},
        {"file_remove(\"up/outside/secret\")", invalid_path("up/outside/secret")},
        {"file_rename(\"out/secret\", \"stolen\")", invalid_path("out/secret")},
        {"file_rename(\"tab.txt\", \"out/planted\")", invalid_path("out/planted")},
        {"file_rename(\"tab.txt\", \"up/planted\")", invalid_path("up/planted")},
        {"file_chmod(\"secret_link\", \"777\")", invalid_path("secret_link")},
        {"file_chmod(\"out\", \"777\")", invalid_path("out")},
        {"file_chmod(\"abs\", \"777\")", invalid_path("abs")},
        {"file_chmod(\"chain\", \"777\")", invalid_path("chain")},
    };
    // Seven built-ins on five paths make 35 cases, each ending in the link itself, which these
    // calls follow.
    for (const char *examine : {"file_size", "file_mode", "file_type", "file_last_access",
                                "file_last_modify", "file_last_change", "file_stat"})
        for (const char *path : {"secret_link", "out", "abs", "chain", "up"})
            cases.push_back(
                {std::string(examine) + "(" + in_quotes(path) + ")", invalid_path(path)});
    // Links that stay inside are followed; a link itself can be renamed and removed.
    std::vector<link_case> inside = {
        {"file_size(\"inner\")", "2"},
        {"file_type(\"sub/back\")", "\"reg\""},
        {"file_list(\"clean\", 1)", "{{\"tab_link\", \"reg\", \"644\", 4}}"},
        {"file_chmod(\"inner\", \"600\")", "0"},
        {"file_mode(\"sub/inner.txt\")", "\"600\""},
        {"file_open(\"spare/dangling_in\", \"w-tf\")", "1"},
        {"file_writeline(1, \"made\")", "0"},
        {"file_close(1)", "0"},
        {"file_size(\"sub/made.txt\")", "5"},
        {"file_open(\"sub/back\", \"r-tn\")", "1"},
        {"file_readline(1)", "\"ab\""},
        {"file_close(1)", "0"},
        {"file_rename(\"secret_link\", \"renamed_link\")", "0"},
        {"file_open(\"renamed_link\", \"r-tn\")", invalid_path("renamed_link")},
        {"file_remove(\"renamed_link\")", "0"},
        {"file_remove(\"out\")", "0"},
    };
    // Added last because they change the tree: secret_link is renamed and then removed, and so is
    // out, which the refusals above still need. No refused open took a handle, so the first one
    // here is 1, and it is 1 again once none is open.
    cases.insert(cases.end(), inside.begin(), inside.end());
    return cases;
}

// Uses whichever resolver the calling test has chosen, with the same cases and answers for both.
void links_stay_inside(const std::string &dir) {
    plant_links(dir);
    for (const link_case &c : link_cases())
        EXPECT_EQ(wiz(c.call), c.expected) << c.call;
    // Nothing outside was read, made, moved, changed or removed.
    EXPECT_EQ(file_contents("outside/secret"), "secret\n");
    struct stat st;
    ASSERT_EQ(stat("outside/secret", &st), 0);
    // Any of the refused calls with mode 777 would show here if it had gone through a link.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(std::filesystem::is_directory("outside/emptydir"));
    // "planted" without a directory is where the rename to up/planted would have landed.
    for (const char *absent : {"outside/newdir", "outside/new_file", "outside/planted",
                               "outside/created", "planted", "files/stolen"})
        EXPECT_FALSE(std::filesystem::exists(absent)) << absent;
    // tab.txt was the source of two refused renames, so all 4 bytes must still be there. The TAB
    // is in the file although a text-mode read answers "ab".
    EXPECT_EQ(file_contents("files/tab.txt"), "a\tb\n");
}

TEST_F(FileIo, LinksOutOfFilesAreRefusedByTheKernel) {
    links_stay_inside(dir);
}

TEST_F(FileIo, LinksOutOfFilesAreRefusedByTheWalk) {
    // Must come before the first call, since it decides how the paths in all of them are resolved.
    fileio_resolve_by_walk(true);
    links_stay_inside(dir);
}

} // namespace
