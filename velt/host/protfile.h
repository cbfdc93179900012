// CProtFile: whole files moved over the host link, one record per command: ":" carries Intel
// HEX records as text, ";" binary records (optionally LZSS-packed toward the terminal). It
// keeps the transfer state and answers each record itself through the link.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "vireo/core/base.h"
#include "vireo/core/decoder.h"
#include "vireo/core/safefile.h"
#include "vireo/platform/plfile.h"

class CFileGate;
class ProtLink;

class CProtFile : public CBase {
public:
    // The temporary a received file is written to, beside its target.
    static constexpr const char* kTempName = "protocol.tmp";
    // Longest name the host may give; longer ones are refused.
    static constexpr size_t kNameMax = 127;
    static constexpr int kHexChunk = 128;    // data bytes per ":" record sent
    static constexpr int kBinaryChunk = 250; // data bytes per ";" record sent

    explicit CProtFile(ProtLink& link);
    ~CProtFile() override;

    // Who may do what to a file the host names (null: the name rule of the current
    // directory alone).
    void SetFiles(const CFileGate* files) { files_ = files; }

    // Command ":": payload is the record without its ":". 0.
    int HexRecord(const char* payload, int length);
    // Command ";". 0.
    int BinaryRecord(const uint8_t* payload, int length);

    // The transfer under way is given up: a file being received is dropped, the target keeps
    // its old contents.
    void Abort();
    bool Receiving() const { return incoming_ != nullptr; }
    bool Sending() const { return source_.IsOpen(); }

private:
    // What differs between the two forms: the answer letter and the word of the log lines.
    struct Form {
        char letter;
        const char* word;
    };
    static const Form kHex;
    static const Form kBinary;

    class FileSink;

    void Accept(const Form& form);
    void Refuse();
    // Resolves a name the host gave for op; empty when refused (reported).
    std::string Resolve(const char* name, bool write);
    int StartReceive(const Form& form, const char* name, std::unique_ptr<Decoder> decoder);
    int StartSend(const Form& form, const char* name);
    int Data(const Form& form, uint32_t offset, const uint8_t* data, int length);
    int End(const Form& form);
    int NextHex();
    int NextBinary();
    void Answer(char letter, const void* data, int length);

    ProtLink& link_;
    const CFileGate* files_ = nullptr;
    // Receiving: the replacement of the target and what decodes into it.
    std::unique_ptr<CSafeFile> incoming_;
    std::unique_ptr<Decoder> decoder_;
    // Sending: the source.
    vireo::platform::OsFile source_;
    std::string target_;
    uint32_t expected_ = 0;
    uint16_t segment_ = 0;
};
