// What the object database needs of the server, declared here and defined there.
#pragma once

#include "runtime/structures.h"

// Takes over an anonymous object whose last reference went while it was still valid, until
// the main loop has run its recycle verb.
void queue_anonymous_object(Var v);

// Splits the writable text into words in place (spaces separate words, double quotes group
// them, a backslash makes the next character literal) and returns the server's one array of
// word pointers into the text, valid until the next call; *nwords receives the count.
char **parse_into_words(char *input, int *nwords);
