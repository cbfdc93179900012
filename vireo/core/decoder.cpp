/*
 * Passes incoming bytes to a sink, unchanged in the base class and unpacked from LZSS in the
 * derived one. Feed counts input and output around the call to Decode. The LZSS ring, flags and
 * state live across calls, so the data may be split at any byte; pending output is flushed before
 * Decode succeeds, and -1 reports a sink failure.
 */
#include "vireo/core/decoder.h"

#include <cstring>

Decoder::Decoder() {
    SetClass("Decoder");
}

Decoder::~Decoder() = default;

long Decoder::Feed(DecoderSink& sink, const uint8_t* data, size_t length) {
    received_ += static_cast<uint32_t>(length);
    const long written = Decode(sink, data, length);
    if (written > 0) written_ += static_cast<uint32_t>(written);
    return written;
}

long Decoder::Decode(DecoderSink& sink, const uint8_t* data, size_t length) {
    if (length == 0) return 0;
    return sink.Put(data, length) == 0 ? static_cast<long>(length) : -1;
}

CLZSSDecoder::CLZSSDecoder() {
    SetClass("CLZSSDecoder");
    // A reference to ring positions not yet written yields spaces.
    std::memset(ring_, ' ', sizeof ring_);
}

bool CLZSSDecoder::Flush(DecoderSink& sink, long& count) {
    if (outUsed_ == 0) return true;
    const bool good = sink.Put(out_, outUsed_) == 0;
    count += static_cast<long>(outUsed_);
    outUsed_ = 0;
    return good;
}

bool CLZSSDecoder::Emit(DecoderSink& sink, uint8_t byte, long& count) {
    ring_[position_] = byte;
    position_ = (position_ + 1) & (kRingSize - 1);
    out_[outUsed_++] = byte;
    return outUsed_ < sizeof out_ || Flush(sink, count);
}

long CLZSSDecoder::Decode(DecoderSink& sink, const uint8_t* data, size_t length) {
    long count = 0;
    bool good = true;
    for (size_t i = 0; i < length && good; ++i) {
        const uint8_t byte = data[i];
        if (state_ == 0) {
            // The ones above the eight flag bits act as a counter: after eight shifts bit 8 turns
            // 0, and the next byte is read as new flags.
            flags_ = 0xFF00u | byte;
            state_ = 1;
            continue;
        }
        if (state_ == 1 && (flags_ & 1) != 0) {
            good = Emit(sink, byte, count);
        } else if (state_ == 1) {
            low_ = byte;
            state_ = 2;
            continue;
        } else {
            // Bytes 0x34 and 0x52 give ring position 0x534 and a length of 2 + kThreshold + 1.
            const int from = low_ | (byte & 0xF0) << 4;
            const int n = (byte & 0x0F) + kThreshold + 1;
            // Read before each write: a reference may overlap the bytes it produces.
            for (int k = 0; k < n && good; ++k)
                good = Emit(sink, ring_[(from + k) & (kRingSize - 1)], count);
        }
        flags_ >>= 1;
        state_ = (flags_ & 0x100) != 0 ? 1 : 0;
    }
    if (good) good = Flush(sink, count);
    return good ? count : -1;
}
