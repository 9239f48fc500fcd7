// Value builders and printers shared by the unit tests.
#include "support/values.h"

#include "runtime/list.h"
#include "runtime/streams.h"

Var list_of(std::initializer_list<Var> items) {
    Var l = new_list(static_cast<int>(items.size()));
    // Items start at index 1, so three items fill indexes 1 to 3; index 0 stays as new_list left
    // it.
    int i = 1;
    for (Var v : items) l.v.list[i++] = v;
    return l;
}

Var map_of(std::initializer_list<var_pair> entries) {
    Var m = new_map();
    for (const var_pair &e : entries) m = mapinsert(m, e.a, e.b);
    return m;
}

std::string literal(Var v) {
    Stream *st = new_stream(64);
    unparse_value(st, v);
    // The string copies the text by length, so it stays valid after free_stream.
    std::string text(stream_contents(st), static_cast<size_t>(stream_length(st)));
    free_stream(st);
    return text;
}
