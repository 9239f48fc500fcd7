// The server's log.
#pragma once

void oklog(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void errlog(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void applog(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
