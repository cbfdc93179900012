/*
 * Checks the LZSS decoder and the pass-through decoder by feeding them bytes and comparing what
 * reaches a collecting sink. Decode cuts its input into two Feed calls, so a decoder has to carry
 * its state from one call to the next. Longer inputs are packed by the reference encoder and must
 * come back unchanged.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "lzssref.h"
#include "vireo/core/decoder.h"

namespace {

using Bytes = std::vector<uint8_t>;
using lzssref::Encode;

class Collect : public DecoderSink {
public:
    int Put(const uint8_t* data, size_t size) override {
        if (refuse) return 1;
        bytes.insert(bytes.end(), data, data + size);
        return 0;
    }
    Bytes bytes;
    bool refuse = false;
};

Bytes Decode(Decoder& d, const Bytes& packed, size_t split) {
    Collect sink;
    // The cut is held to the input's length. A split of 0 or of the full size makes one of the two
    // calls an empty one, which must succeed too.
    const size_t cut = std::min(split, packed.size());
    EXPECT_GE(d.Feed(sink, packed.data(), cut), 0);
    EXPECT_GE(d.Feed(sink, packed.data() + cut, packed.size() - cut), 0);
    return sink.bytes;
}

Bytes Sample() {
    // Text with repeats, a run longer than one reference, and noise the encoder cannot pack.
    std::string text;
    for (int i = 0; i < 40; ++i)
        text += "badge " + std::to_string(i % 7) + " entrata; ";
    Bytes b(text.begin(), text.end());
    b.insert(b.end(), 100, 'x');
    std::mt19937 random(7);
    for (int i = 0; i < 300; ++i)
        b.push_back(static_cast<uint8_t>(random()));
    return b;
}

} // namespace

TEST(Lzss, SpecExamples) {
    CLZSSDecoder literals;
    // The set bits of the 0xFF flag byte mark the eight bytes after it as literals.
    EXPECT_EQ(Decode(literals, {0xFF, 1, 2, 3, 4, 5, 6, 7, 8}, 0), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    // A reference into the ring's first bytes reads the spaces it starts with.
    CLZSSDecoder spaces;
    // A clear flag bit takes the next two bytes as a reference; 0x00 0x00 yields three bytes.
    EXPECT_EQ(Decode(spaces, {0x00, 0x00, 0x00}, 0), (Bytes{' ', ' ', ' '}));
}

TEST(Lzss, ReferenceEncoderRoundTripSplitAtEveryByte) {
    const Bytes input = Sample();
    const Bytes packed = Encode(input);
    // Literals alone would grow by their flag bytes, so a smaller result proves that references
    // are in use.
    ASSERT_LT(packed.size(), input.size());
    for (size_t split = 0; split <= packed.size(); ++split) {
        CLZSSDecoder d;
        ASSERT_EQ(Decode(d, packed, split), input) << "split at " << split;
        EXPECT_EQ(d.Received(), packed.size());
        EXPECT_EQ(d.Written(), input.size());
    }
}

TEST(Lzss, LongInputWrapsTheRing) {
    Bytes input;
    std::mt19937 random(3);
    // Past the ring's size, with matches far back and near.
    for (int i = 0; i < 12000; ++i)
        input.push_back(static_cast<uint8_t>(i % 4000 < 2000 ? random() % 4 : random()));
    CLZSSDecoder d;
    const Bytes packed = Encode(input);
    EXPECT_EQ(Decode(d, packed, packed.size() / 3), input);
}

TEST(Lzss, PlainDecoderPassesThroughAndSinkFailureIsReported) {
    Decoder plain;
    EXPECT_EQ(Decode(plain, {1, 2, 3}, 1), (Bytes{1, 2, 3}));
    Collect refusing;
    refusing.refuse = true;
    CLZSSDecoder d;
    const Bytes data = {0xFF, 'a', 'b'};
    EXPECT_EQ(d.Feed(refusing, data.data(), data.size()), -1);
    Decoder p;
    EXPECT_EQ(p.Feed(refusing, data.data(), data.size()), -1);
}
