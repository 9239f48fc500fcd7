// The server's log. Stand-in until the log exists: lines go to standard error as they are.
#include "runtime/log.h"

#include <cstdarg>
#include <cstdio>

static void vlog(const char *prefix, const char *fmt, va_list args) {
    fputs(prefix, stderr);
    vfprintf(stderr, fmt, args);
}

void oklog(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vlog("", fmt, args);
    va_end(args);
}

void errlog(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vlog("*** ", fmt, args);
    va_end(args);
}

void applog(int, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vlog("", fmt, args);
    va_end(args);
}
