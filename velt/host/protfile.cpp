// File transfers over the host link. Two faults of the old terminal are mended here: an
// answer of success was sent before the data reached the file (so a full disk was reported
// as done), and a transfer deleted its target first (so an interrupted one lost it). Here a
// record is answered only once written, and the received file replaces the target by a rename
// only at the end record, so until then the old file stays whole.
#include "host/protfile.h"

#include <cstring>

#include "host/protlink.h"
#include "vireo/core/filegate.h"
#include "vireo/core/intel.h"

namespace pl = vireo::platform;

const CProtFile::Form CProtFile::kHex = {':', "Intel"};
const CProtFile::Form CProtFile::kBinary = {';', "Binary"};

// The decoder's output goes into the replacement file.
class CProtFile::FileSink : public DecoderSink {
public:
    explicit FileSink(CSafeFile& file) : file_(file) {}
    int Put(const uint8_t* data, size_t size) override { return file_.Write(data, size); }

private:
    CSafeFile& file_;
};

CProtFile::CProtFile(ProtLink& link) : link_(link) {
    SetClass("CProtFile");
}

CProtFile::~CProtFile() = default;

void CProtFile::Answer(char letter, const void* data, int length) {
    link_.SendFrame(static_cast<unsigned char>(letter), data, length);
}

void CProtFile::Accept(const Form& form) {
    Answer(form.letter, nullptr, 0);
}

void CProtFile::Abort() {
    // A CSafeFile dropped without its commit leaves the target as it was.
    incoming_.reset();
    decoder_.reset();
    source_.Close();
}

void CProtFile::Refuse() {
    Abort();
    Answer('4', nullptr, 0);
}

std::string CProtFile::Resolve(const char* name, bool write) {
    if (std::strlen(name) > kNameMax) {
        LogNotice("File name too long (%zu)", std::strlen(name));
        return std::string();
    }
    CLocalNameGate fallback(".");
    const CFileGate& gate = files_ != nullptr ? *files_ : static_cast<const CFileGate&>(fallback);
    FileOp op = FileOp::kRead;
    if (write) {
        const FileVerdict probe = gate.Check(FileCaller{}, FileOp::kList, name);
        op = probe.Allowed() && pl::FileExists(probe.path.c_str()) ? FileOp::kWrite
                                                                   : FileOp::kCreate;
    }
    const FileVerdict verdict = gate.Check(FileCaller{}, op, name);
    if (!verdict.Allowed()) {
        LogNotice("File %s refused: %s", name, verdict.Reason());
        return std::string();
    }
    // The temporary itself is no target: the transfer would write over its own file.
    const size_t slash = verdict.path.find_last_of('/');
    const std::string leaf =
        slash == std::string::npos ? verdict.path : verdict.path.substr(slash + 1);
    if (write && leaf == kTempName) {
        LogNotice("File %s refused: the transfer's temporary", name);
        return std::string();
    }
    return verdict.path;
}

int CProtFile::StartReceive(const Form& form, const char* name, std::unique_ptr<Decoder> decoder) {
    Abort();
    const std::string path = Resolve(name, true);
    if (path.empty()) {
        Refuse();
        return 0;
    }
    auto file = std::make_unique<CSafeFile>();
    const std::string temp = PathBeside(path.c_str(), kTempName);
    if (file->Open(path.c_str(), 0, temp.c_str()) != 0) {
        SysError(kTempName);
        Refuse();
        return 0;
    }
    incoming_ = std::move(file);
    decoder_ = std::move(decoder);
    target_ = name;
    expected_ = 0;
    segment_ = 0;
    Accept(form);
    return 0;
}

int CProtFile::StartSend(const Form& form, const char* name) {
    Abort();
    const std::string path = Resolve(name, false);
    if (path.empty() || source_.Open(path.c_str(), pl::OsFile::kRead) != 0) {
        if (!path.empty()) SysError(name);
        Refuse();
        return 0;
    }
    target_ = name;
    expected_ = 0;
    Accept(form);
    return 0;
}

int CProtFile::Data(const Form& form, uint32_t offset, const uint8_t* data, int length) {
    if (incoming_ == nullptr) {
        LogNotice("%s data without file", form.word);
        Refuse();
        return 0;
    }
    if (offset != expected_) {
        // The host repeated the last record because our answer was lost: it is in the file.
        if (offset + static_cast<uint32_t>(length) == expected_) {
            Accept(form);
            return 0;
        }
        LogNotice("%s offset %lx expected %lx len %d", form.word,
                  static_cast<unsigned long>(offset), static_cast<unsigned long>(expected_),
                  length);
        Refuse();
        return 0;
    }
    FileSink sink(*incoming_);
    if (decoder_->Feed(sink, data, static_cast<size_t>(length)) < 0) {
        SysError(kTempName);
        Refuse();
        return 0;
    }
    expected_ += static_cast<uint32_t>(length);
    Accept(form);
    return 0;
}

int CProtFile::End(const Form& form) {
    if (incoming_ == nullptr) {
        LogNotice("%s EOF without file", form.word);
        Refuse();
        return 0;
    }
    if (&form == &kBinary)
        LogNotice("%s received %u, written %u", target_.c_str(), decoder_->Received(),
                  decoder_->Written());
    const int committed = incoming_->Commit();
    if (committed != CSafeFile::kDone) {
        // kNotDurable: in place, but a power cut could still bring the old file back, so the
        // host is not told it is done.
        SysError(target_.c_str());
        Refuse();
        return 0;
    }
    Abort();
    LogNotice("%s %s received", form.word, target_.c_str());
    Accept(form);
    return 0;
}

// ---- ":" Intel HEX records -------------------------------------------------------------------

int CProtFile::HexRecord(const char* payload, int length) {
    uint8_t data[intelhex::kMaxData + 1];
    intelhex::Record record;
    const int type = intelhex::ParseHexRecord(payload, static_cast<size_t>(length), data,
                                              sizeof data, record, true, false);
    if (type < 0) {
        LogNotice("Error decoding intel record %d", type);
        Refuse();
        return 0;
    }
    const char* name = reinterpret_cast<const char*>(data);
    switch (type) {
    case intelhex::kData:
        return Data(kHex, static_cast<uint32_t>(segment_) * 16 + record.address, data,
                    record.length);
    case intelhex::kEndOfFile:
        return End(kHex);
    case intelhex::kSegment:
        if (record.length != 2) {
            LogNotice("Intel segment of %d bytes", record.length);
            Refuse();
            return 0;
        }
        segment_ = static_cast<uint16_t>(data[0] << 8 | data[1]);
        LogNotice("Intel %s segment 0x%x", target_.c_str(), segment_);
        Accept(kHex);
        return 0;
    case intelhex::kReceive:
    case intelhex::kSend:
        // A name with a NUL inside would name another file than the host sent.
        if (std::strlen(name) != static_cast<size_t>(record.length) || record.length == 0) {
            LogNotice("Intel file name refused");
            Refuse();
            return 0;
        }
        LogNotice(type == intelhex::kReceive ? "Intel recv %s" : "Intel send %s", name);
        if (type == intelhex::kReceive)
            return StartReceive(kHex, name, std::make_unique<Decoder>());
        return StartSend(kHex, name);
    case intelhex::kGetNext:
        return NextHex();
    default:
        break;
    }
    LogNotice("Unknown intel record %d", type);
    Refuse();
    return 0;
}

int CProtFile::NextHex() {
    if (!source_.IsOpen()) {
        LogNotice("Intel getdata without file");
        Refuse();
        return 0;
    }
    uint8_t data[kHexChunk];
    const long n = source_.ReadAt(data, sizeof data, expected_);
    if (n < 0) {
        SysError(target_.c_str());
        Refuse();
        return 0;
    }
    char record[intelhex::kMaxText];
    int size = 0;
    if (n == 0) {
        LogNotice("Intel sent %s", target_.c_str());
        size = intelhex::MakeHexRecord(intelhex::kEndOfFile, 0, 0, nullptr, record, sizeof record,
                                       false);
        source_.Close();
    } else {
        size = intelhex::MakeHexRecord(intelhex::kData, expected_ & 0xFFFF, static_cast<int>(n),
                                       data, record, sizeof record, false);
        expected_ += static_cast<uint32_t>(n);
    }
    // The frame's command letter stands for the record's ":".
    Answer(':', record + 1, size - 1);
    return 0;
}

// ---- ";" binary records ----------------------------------------------------------------------

namespace {

// The NUL-terminated text at p (at most n bytes; a missing NUL ends it at n).
std::string NameAt(const uint8_t* p, int n) {
    const void* nul = std::memchr(p, 0, static_cast<size_t>(n));
    const size_t length = nul != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - p)
                                         : static_cast<size_t>(n);
    return std::string(reinterpret_cast<const char*>(p), length);
}

uint32_t Little32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

} // namespace

int CProtFile::BinaryRecord(const uint8_t* payload, int length) {
    const int kind = length > 0 ? payload[0] : -1;
    // Each record is at least its header: a shorter one is refused, never read past its end.
    const int header = kind == 0 ? 5 : kind == 'E' || kind == 'F' ? 3 : 1;
    if (length < header) {
        LogNotice("Binary record %d too short (%d)", kind, length);
        Refuse();
        return 0;
    }
    switch (kind) {
    case 0:
        return Data(kBinary, Little32(payload + 1), payload + 5, length - 5);
    case 1:
        return End(kBinary);
    case 'E': {
        const std::string name = NameAt(payload + 2, length - 2);
        std::unique_ptr<Decoder> decoder;
        if (payload[1] == 0) decoder = std::make_unique<Decoder>();
        if (payload[1] == 1) decoder = std::make_unique<CLZSSDecoder>();
        if (decoder == nullptr) {
            LogNotice("Unknown decoder %d", payload[1]);
            Refuse();
            return 0;
        }
        LogNotice("Binary recv [%s] %s", decoder->GetClass(), name.c_str());
        return StartReceive(kBinary, name.c_str(), std::move(decoder));
    }
    case 'F': {
        if (payload[1] != 0) {
            LogNotice("Binary send encoder %d not supported", payload[1]);
            Refuse();
            return 0;
        }
        const std::string name = NameAt(payload + 2, length - 2);
        LogNotice("Binary send %s", name.c_str());
        return StartSend(kBinary, name.c_str());
    }
    case 'G':
        return NextBinary();
    default:
        LogNotice("Unknown binary record %d", kind);
        Refuse();
        return 0;
    }
}

int CProtFile::NextBinary() {
    if (!source_.IsOpen()) {
        LogNotice("Binary getdata without file");
        Refuse();
        return 0;
    }
    uint8_t record[5 + kBinaryChunk];
    const long n = source_.ReadAt(record + 5, kBinaryChunk, expected_);
    if (n < 0) {
        SysError(target_.c_str());
        Refuse();
        return 0;
    }
    if (n == 0) {
        LogNotice("Binary sent %s", target_.c_str());
        source_.Close();
        const uint8_t end = 1;
        Answer(';', &end, 1);
        return 0;
    }
    record[0] = 0;
    for (int i = 0; i < 4; ++i)
        record[1 + i] = static_cast<uint8_t>(expected_ >> (8 * i));
    expected_ += static_cast<uint32_t>(n);
    Answer(';', record, static_cast<int>(5 + n));
    return 0;
}
