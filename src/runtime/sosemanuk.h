// The Sosemanuk stream cipher: key schedule, initialisation and the keystream.
// Keeps no state of its own; each caller owns its key and running contexts.
#pragma once

#include <cstddef>
#include <cstdint>

// The 25 four-word subkeys of the Serpent24 key schedule.
struct sosemanuk_key_context {
    uint32_t sk[100];
};

// The running state between calls: the shift register (s[0] the oldest word), the
// finite-state machine and the unused tail of the last 80-byte block.
struct sosemanuk_run_context {
    uint32_t s[10];
    uint32_t r1;
    uint32_t r2;
    unsigned char buf[80];
    size_t ptr; // next unused byte of buf; 80 when it is empty
};

// Expands a key of 1 to 32 bytes; any other length ends the process with status 1.
void sosemanuk_schedule(sosemanuk_key_context *kc, const unsigned char *key, size_t length);
// Starts a keystream from a schedule and an IV of up to 16 bytes (zero-padded; iv may be
// null when length is 0).
void sosemanuk_init(sosemanuk_run_context *rc, const sosemanuk_key_context *kc,
                    const unsigned char *iv, size_t length);
// Writes the next n keystream bytes to out; the bytes are the same however the requests
// are split.
void sosemanuk_prng(sosemanuk_run_context *rc, unsigned char *out, size_t n);
