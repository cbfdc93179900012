// Intel HEX records: any text (or binary twin) is refused or parsed within its bounds, and a
// parsed record built again reads back the same.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vireo/core/intel.h"

namespace {

void Require(bool condition) {
    if (!condition) std::abort();
}

void Check(const uint8_t* data, size_t size, bool atRecord, bool binary) {
    uint8_t out[intelhex::kMaxData + 1];
    intelhex::Record r;
    const int type = intelhex::ParseHexRecord(reinterpret_cast<const char*>(data), size, out,
                                              sizeof out, r, atRecord, binary);
    if (type < 0) {
        Require(type >= intelhex::kBadLength);
        return;
    }
    Require(type == r.type && r.length >= 0 && r.length <= 255 && r.address <= 0xFFFF);
    Require(out[r.length] == 0);
    char text[intelhex::kMaxText];
    const int n =
        intelhex::MakeHexRecord(type, r.address, r.length, out, text, sizeof text, binary);
    Require(n > 0);
    uint8_t again[intelhex::kMaxData + 1];
    intelhex::Record r2;
    Require(intelhex::ParseHexRecord(text, static_cast<size_t>(n), again, sizeof again, r2, false,
                                     binary) == type);
    Require(r2.address == r.address && r2.length == r.length &&
            std::memcmp(again, out, static_cast<size_t>(r.length)) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte chooses the form; the rest is the input.
    const bool binary = data[0] & 1;
    const bool atRecord = data[0] & 2;
    Check(data + 1, size - 1, atRecord, binary);
    return 0;
}
