// The value codec. Stand-in until it exists: the two streams and number lines read and
// written plainly, without the codec's checks and logging.
#include "database/db_io.h"

#include <cinttypes>
#include <cstdlib>

static FILE *input;
static FILE *output;

void dbpriv_set_dbio_input(FILE *f) { input = f; }
void dbpriv_set_dbio_output(FILE *f) { output = f; }

Num dbio_read_num() {
    char line[23];
    if (!input || !fgets(line, sizeof line, input)) return 0;
    return strtoll(line, nullptr, 10);
}

void dbio_write_num(Num n) {
    if (output) fprintf(output, "%" PRId64 "\n", n);
}
