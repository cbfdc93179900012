// Decoder: turns the data of a file transfer into the file's bytes, a piece at a time; the
// base passes them through. CLZSSDecoder unpacks the classic LZSS (4096-byte ring, 3 to 18
// byte references) and keeps its state between pieces, so a piece may end anywhere.
#pragma once
#include <cstddef>
#include <cstdint>

#include "vireo/core/base.h"

// Where decoded bytes go. 0 when they were all taken.
class DecoderSink {
public:
    virtual ~DecoderSink() = default;
    virtual int Put(const uint8_t* data, size_t size) = 0;
};

class Decoder : public CBase {
public:
    Decoder();
    ~Decoder() override;

    // Decodes length bytes into sink: the bytes written, or -1 when the sink refused some
    // (the decoder's output is then incomplete and the transfer must be dropped).
    long Feed(DecoderSink& sink, const uint8_t* data, size_t length);
    uint32_t Received() const { return received_; }
    uint32_t Written() const { return written_; }

protected:
    virtual long Decode(DecoderSink& sink, const uint8_t* data, size_t length);

private:
    uint32_t received_ = 0;
    uint32_t written_ = 0;
};

class CLZSSDecoder : public Decoder {
public:
    static constexpr int kRingSize = 4096;
    static constexpr int kMaxMatch = 18;
    static constexpr int kThreshold = 2; // a reference covers at least kThreshold + 1 bytes

    CLZSSDecoder();

protected:
    long Decode(DecoderSink& sink, const uint8_t* data, size_t length) override;

private:
    // Adds one byte to the output piece (and the ring); flushes a full piece.
    bool Emit(DecoderSink& sink, uint8_t byte, long& count);
    bool Flush(DecoderSink& sink, long& count);

    uint8_t ring_[kRingSize];
    int position_ = kRingSize - kMaxMatch; // where the next output byte goes in the ring
    int state_ = 0; // 0 flag byte next, 1 an item, 2 a reference's second byte
    unsigned flags_ = 0;
    int low_ = 0; // first byte of a reference
    uint8_t out_[1024];
    size_t outUsed_ = 0;
};
