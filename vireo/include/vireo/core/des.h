// CDes: the Data Encryption Standard on single 8-byte blocks (electronic codebook). The key
// set-up can take each key byte's bits least significant first, as RFB authentication does.
#pragma once
#include <cstddef>
#include <cstdint>

class CDes {
public:
    enum Direction { kEncrypt = 0, kDecrypt = 1 };
    enum KeyBits { kStandard, kLowBitFirst };

    // Prepares the sixteen subkeys from an 8-byte key (parity bits ignored).
    void SetKey(const uint8_t key[8], Direction direction, KeyBits order = kStandard);
    // One block through the prepared subkeys; input and output may be the same buffer.
    void Block(const uint8_t input[8], uint8_t output[8]) const;

private:
    uint64_t subkeys_[16] = {}; // 48 bits each, in the order of use
};

// The remote-control server's process-wide key schedule: the RFB key set-up. Not for two
// threads at once; code that can have its own CDes should.
void DesSetKey(const uint8_t key[8], int direction);
void DesBlock(const uint8_t input[8], uint8_t output[8]);
