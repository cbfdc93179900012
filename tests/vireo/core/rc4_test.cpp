/*
 * Checks the RC4 cipher against known results and pins how CRc4 keeps its place in the key stream.
 * SetKey starts the stream, and each Crypt call changes the data in place and moves the stream on,
 * so two objects agree only with the same key and the same number of bytes consumed. Most tests
 * compare objects in this way, and encrypting zeros makes the key stream itself visible.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vireo/core/rc4.h"

namespace {

std::vector<uint8_t> Bytes(const std::string& s) {
    return {s.begin(), s.end()};
}

// The data is taken by value, so the caller's copy stays as it was. The cipher is taken by
// reference, so its position carries over to the next call.
std::vector<uint8_t> Crypt(CRc4& rc4, std::vector<uint8_t> data) {
    rc4.Crypt(data.data(), data.size());
    return data;
}

std::vector<uint8_t> Zeros(size_t n) {
    return std::vector<uint8_t>(n, 0);
}

TEST(Rc4, KnownVectors) {
    struct Case {
        std::vector<uint8_t> key;
        std::vector<uint8_t> plain;
        std::vector<uint8_t> cipher;
    };
    const Case cases[] = {
        {Bytes("Key"), Bytes("Plaintext"), {0xBB, 0xF3, 0x16, 0xE8, 0xD9, 0x40, 0xAF, 0x0A, 0xD3}},
        {Bytes("Wiki"), Bytes("pedia"), {0x10, 0x21, 0xBF, 0x04, 0x20}},
        {Bytes("Secret"),
         Bytes("Attack at dawn"),
         {0x45, 0xA0, 0x1F, 0x64, 0x5F, 0xC3, 0x5B, 0x38, 0x35, 0x52, 0x54, 0x4B, 0x9B, 0xF5}},
        // Key stream of the 40-bit key 0x0102030405, first 16 bytes.
        {{1, 2, 3, 4, 5},
         Zeros(16),
         {0xb2, 0x39, 0x63, 0x05, 0xf0, 0x3d, 0xc0, 0x27, 0xcc, 0xc3, 0x52, 0x4a, 0x0a, 0x11, 0x18,
          0xa8}},
    };
    for (const Case& c : cases) {
        CRc4 rc4;
        ASSERT_EQ(rc4.SetKey(c.key.data(), c.key.size()), 0);
        EXPECT_EQ(Crypt(rc4, c.plain), c.cipher);
        // Decrypting is the same operation, but it needs a stream at its start, and rc4 has
        // already moved past it.
        CRc4 back;
        back.SetKey(c.key.data(), c.key.size());
        EXPECT_EQ(Crypt(back, c.cipher), c.plain);
    }
}

TEST(Rc4, SplitCryptEqualsWhole) {
    std::vector<uint8_t> data(1000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i);
    CRc4 whole;
    const std::vector<uint8_t> expected = Crypt(whole, data);
    // Cuts at 0 and 1000 make one of the two calls empty, which must not move the stream. 255 and
    // 256 lie around the size of the cipher's 256-byte state.
    for (size_t cut : {0, 1, 255, 256, 500, 1000}) {
        CRc4 split;
        std::vector<uint8_t> got = data;
        split.Crypt(got.data(), cut);
        split.Crypt(got.data() + cut, got.size() - cut);
        EXPECT_EQ(got, expected) << "cut " << cut;
    }
}

TEST(Rc4, DefaultKeyAndRestart) {
    CRc4 byDefault;
    CRc4 named;
    EXPECT_EQ(named.SetKey("GrentoVask"), 0);
    EXPECT_EQ(Crypt(byDefault, Zeros(64)), Crypt(named, Zeros(64)));

    // Setting the key again starts the key stream over.
    const std::vector<uint8_t> first = Crypt(named, Zeros(32));
    EXPECT_NE(Crypt(named, Zeros(32)), first);
    named.SetKey(CRc4::kDefaultKey);
    // Skips the first 64 bytes after the restart, so that the next 32 line up with those saved in
    // first.
    Crypt(named, Zeros(64));
    EXPECT_EQ(Crypt(named, Zeros(32)), first);
}

TEST(Rc4, EmptyKeyIsRefusedAndChangesNothing) {
    CRc4 a, b;
    // Both streams are moved off their start, so a refused key that restarted the stream would
    // show up in the last comparison.
    Crypt(a, Zeros(10));
    Crypt(b, Zeros(10));
    EXPECT_EQ(a.SetKey(""), 1);
    EXPECT_EQ(a.SetKey(nullptr), 1);
    EXPECT_EQ(a.SetKey("x", 0), 1);
    EXPECT_EQ(Crypt(a, Zeros(32)), Crypt(b, Zeros(32)));
}

TEST(Rc4, KeysAreCutAt128Bytes) {
    std::vector<uint8_t> key(200);
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<uint8_t>(i * 7 + 1);
    CRc4 longKey, cutKey, shortKey;
    longKey.SetKey(key.data(), key.size());
    cutKey.SetKey(key.data(), CRc4::kMaxKey);
    // A key one byte shorter must give another stream, which proves that the 128th byte still
    // counts.
    shortKey.SetKey(key.data(), CRc4::kMaxKey - 1);
    const std::vector<uint8_t> stream = Crypt(longKey, Zeros(64));
    EXPECT_EQ(Crypt(cutKey, Zeros(64)), stream);
    EXPECT_NE(Crypt(shortKey, Zeros(64)), stream);
}

} // namespace
