// What the interpreter needs of the extensions floor, declared here and defined there: the
// registration functions of the extension areas, one a line, in registry order.
#pragma once

void register_yajl();
void register_base64();
void register_fileio();
void register_crypto();
void register_sqlite();
void register_pcre();
void register_simplexnoise();
void register_argon2();
void register_spellcheck();
void register_curl();
