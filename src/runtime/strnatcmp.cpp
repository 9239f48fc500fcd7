// Natural order of strings. Each digit run is read once, so comparing long runs stays linear.
#include "runtime/strnatcmp.h"

#include "runtime/utils.h"

namespace {

typedef const unsigned char *cursor;

int sign_of_difference(unsigned char a, unsigned char b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Runs read as whole numbers: the longer run is greater, and runs of one length are decided
// by their first differing digit. Leaves both cursors after their runs.
int compare_whole_runs(cursor &a, cursor &b) {
    int bias = 0;
    for (;; a++, b++) {
        bool da = ascii_isdigit(*a), db = ascii_isdigit(*b);
        if (!da && !db) return bias;
        if (!da) return -1;
        if (!db) return 1;
        if (bias == 0) bias = sign_of_difference(*a, *b);
    }
}

// Runs compared left-aligned (one of them starts with a zero): the first differing digit
// decides, and a run that ends first is smaller. Leaves both cursors after their runs.
int compare_aligned_runs(cursor &a, cursor &b) {
    for (;; a++, b++) {
        bool da = ascii_isdigit(*a), db = ascii_isdigit(*b);
        if (!da && !db) return 0;
        if (!da) return -1;
        if (!db) return 1;
        if (int d = sign_of_difference(*a, *b)) return d;
    }
}

void skip_space(cursor &p) {
    while (ascii_isspace(*p)) p++;
}

} // namespace

int strnatcmp(const char *sa, const char *sb) {
    cursor a = reinterpret_cast<cursor>(sa), b = reinterpret_cast<cursor>(sb);
    for (;;) {
        skip_space(a);
        skip_space(b);
        if (ascii_isdigit(*a) && ascii_isdigit(*b)) {
            int d = *a == '0' || *b == '0' ? compare_aligned_runs(a, b) : compare_whole_runs(a, b);
            if (d != 0) return d;
            continue; // equal runs are identical: go on after them
        }
        if (*a == '\0' && *b == '\0') return 0;
        if (int d = sign_of_difference(ascii_toupper(*a), ascii_toupper(*b))) return d;
        a++;
        b++;
    }
}
