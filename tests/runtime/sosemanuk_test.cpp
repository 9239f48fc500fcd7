// The Sosemanuk keystream against the cipher's published reference vectors, however the
// output is requested.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/sosemanuk.h"

namespace {

// Hex text is decoded to bytes, a key and an IV built from them go through sosemanuk_schedule and
// then sosemanuk_init, and sosemanuk_prng draws the keystream from the resulting run context. The
// order is fixed, since init takes the scheduled key context and prng the initialised run context.
// Reference vectors are re-read under many splits of the same 160 bytes, while the padding test
// compares two streams with each other and needs no expected bytes.
std::vector<unsigned char> from_hex(const std::string &hex) {
    std::vector<unsigned char> bytes;
    // The bound i + 1 drops an odd last digit and lets empty text give no bytes; "A7C083FEB7"
    // gives five.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

struct vector_case {
    const char *id;
    const char *key;
    const char *iv;
    const char *keystream; // 160 bytes
};

// Adjacent literals join into one string: five rows of 64 digits make 320 digits, or 160 bytes.
const vector_case reference_vectors[] = {
    {"five-byte key", "A7C083FEB7", "00112233445566778899AABBCCDDEEFF",
     "FE81D2162C9A100D04895C454A77515BBE6A431A935CB90E2221EBB7EF502328"
     "943539492EFF6310C871054C2889CC728F82E86B1AFFF4334B6127A13A155C75"
     "151630BD482EB673FF5DB477FA6C53EBE1A4EC38C23C5400C315455D93A2ACED"
     "9598604727FA340D5F2A8BD757B77833F74BD2BC049313C80616B4A06268AE35"
     "0DB92EEC4FA56C171374A67A80C006D0EAD048CE7B640F17D3D5A62D1F251C21"},
    {"sixteen-byte key", "00112233445566778899AABBCCDDEEFF", "8899AABBCCDDEEFF0011223344556677",
     "FA61DBEB71178131A77C714BD2EABF4E1394207A25698AA1308F2F063A0F7606"
     "04CF67569BA59A3DFAD7F00145C78D29C5FFE5F964950486424451952C84039D"
     "234D9C37EECBBCA1EBFB0DD16EA1194A6AFC1A460E33E33FE8D55C48977079C6"
     "87810D74FEDDEE1B3986218FB1E1C1765E4DF64D7F6911C19A270C59C74B2446"
     "1717F86CE3B11808FACD4F2E714168DA44CF6360D54DDA2241BCB79401A4EDCC"},
};

// The key context and both byte vectors end with this call, so the returned run context has to
// work without them.
sosemanuk_run_context start(const vector_case &c) {
    std::vector<unsigned char> key = from_hex(c.key), iv = from_hex(c.iv);
    sosemanuk_key_context kc;
    sosemanuk_run_context rc;
    sosemanuk_schedule(&kc, key.data(), key.size());
    sosemanuk_init(&rc, &kc, iv.data(), iv.size());
    return rc;
}

// Reads 160 bytes in pieces of the given sizes, cycling through them.
std::vector<unsigned char> read_in_pieces(sosemanuk_run_context rc, const std::vector<size_t> &sizes) {
    std::vector<unsigned char> out(160);
    size_t done = 0;
    for (size_t i = 0; done < out.size(); i++) {
        // The last piece is cut to what remains: with {7}, 22 pieces give 154 bytes and the 23rd
        // asks for 6. A list needs at least one nonzero size, or the loop would not end.
        size_t n = std::min(sizes[i % sizes.size()], out.size() - done);
        // rc is a local copy that carries the stream position from one call to the next.
        sosemanuk_prng(&rc, out.data() + done, n);
        done += n;
    }
    return out;
}

TEST(Sosemanuk, ReferenceVectorsWhateverThePieces) {
    // Zero-length requests must neither produce nor skip bytes.
    const std::vector<std::vector<size_t>> splits = {
        {160}, {1}, {3, 5}, {7}, {79}, {80}, {81}, {0, 13, 0, 80, 2}, {8, 152}};
    for (const vector_case &c : reference_vectors) {
        std::vector<unsigned char> expected = from_hex(c.keystream);
        ASSERT_EQ(expected.size(), 160u) << c.id;
        for (const std::vector<size_t> &sizes : splits) {
            // A fresh context for each split makes every reading begin at the first keystream
            // byte.
            EXPECT_EQ(read_in_pieces(start(c), sizes), expected)
                << c.id << ", first piece " << sizes[0] << " of " << sizes.size();
        }
    }
}

TEST(Sosemanuk, ShortKeysArePaddedAndIvZeroPadded) {
    // A key shorter than 32 bytes is the key, 0x01, then zeros; an IV shorter than 16
    // bytes is zero-padded, so spelling the padding out gives the same stream.
    const unsigned char key[3] = {1, 2, 3};
    // The fourth byte is the 0x01 marker; the 28 unlisted bytes are zero by initialisation.
    const unsigned char padded_key[32] = {1, 2, 3, 1};
    const unsigned char iv[2] = {9, 9};
    const unsigned char padded_iv[16] = {9, 9};
    sosemanuk_key_context a, b;
    sosemanuk_run_context ra, rb;
    sosemanuk_schedule(&a, key, sizeof key);
    sosemanuk_schedule(&b, padded_key, sizeof padded_key);
    sosemanuk_init(&ra, &a, iv, sizeof iv);
    sosemanuk_init(&rb, &b, padded_iv, sizeof padded_iv);
    unsigned char sa[100], sb[100];
    sosemanuk_prng(&ra, sa, sizeof sa);
    sosemanuk_prng(&rb, sb, sizeof sb);
    EXPECT_EQ(0, memcmp(sa, sb, sizeof sa));

    sosemanuk_run_context none, zeros;
    const unsigned char zero_iv[16] = {};
    // Both contexts share key context a, so only the way the IV is given differs.
    sosemanuk_init(&none, &a, nullptr, 0);
    sosemanuk_init(&zeros, &a, zero_iv, sizeof zero_iv);
    sosemanuk_prng(&none, sa, sizeof sa);
    sosemanuk_prng(&zeros, sb, sizeof sb);
    EXPECT_EQ(0, memcmp(sa, sb, sizeof sa));
}

TEST(SosemanukDeathTest, KeyOfBadLengthEndsTheProcess) {
    const unsigned char key[33] = {};
    sosemanuk_key_context kc;
    // The call runs in a child process, so its exit does not stop the test run. The lengths lie
    // just outside 1 to 32.
    EXPECT_EXIT(sosemanuk_schedule(&kc, key, 33), testing::ExitedWithCode(1), "invalid key size: 33\n");
    EXPECT_EXIT(sosemanuk_schedule(&kc, key, 0), testing::ExitedWithCode(1), "invalid key size: 0\n");
}

} // namespace
