// The LZSS decoder: any packed stream, cut anywhere, decodes within its ring and gives the
// same bytes as the stream decoded in one piece.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vireo/core/decoder.h"

namespace {

void Require(bool condition) {
    if (!condition) std::abort();
}

class Collect : public DecoderSink {
public:
    int Put(const uint8_t* data, size_t size) override {
        bytes.insert(bytes.end(), data, data + size);
        return 0;
    }
    std::vector<uint8_t> bytes;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 65536) return 0;
    // The first byte says where the stream is cut in two.
    const size_t cut = data[0] % size;
    ++data;
    --size;
    CLZSSDecoder whole;
    Collect one;
    const long n = whole.Feed(one, data, size);
    // Each input byte gives at most 18 output bytes.
    Require(n >= 0 && static_cast<size_t>(n) == one.bytes.size() && one.bytes.size() <= 18 * size);
    CLZSSDecoder split;
    Collect two;
    const size_t first = cut < size ? cut : size;
    Require(split.Feed(two, data, first) >= 0);
    Require(split.Feed(two, data + first, size - first) >= 0);
    Require(two.bytes == one.bytes);
    Require(split.Written() == whole.Written() && split.Received() == size);
    return 0;
}
