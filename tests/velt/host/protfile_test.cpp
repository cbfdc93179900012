#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/cfgterm.h"
#include "core/filerights.h"
#include "host/protfile.h"
#include "host/protlink.h"
#include "logcapture.h"
#include "lzssref.h"
#include "tempdir.h"
#include "vireo/core/intel.h"
#include "vireo/platform/plfile.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

// The link as the transfer sees it: every answer kept as (letter, payload).
class FakeLink : public ProtLink {
public:
    int SendFrame(int command, const void* data, int length) override {
        const auto* p = static_cast<const uint8_t*>(data);
        answers.emplace_back(static_cast<char>(command), Bytes(p, p + length));
        return 0;
    }
    int ReceiveCommand(char*, int, int*) override { return 0; }
    int ReceiveAnswer(char*, int, int*) override { return 0; }
    int GetVersion() const override { return 4; }
    void SwitchProtocol(int) override {}
    void RestartSilence() override {}
    bool CheckSilence() override { return true; }
    void Pause(int) override {}

    std::vector<std::pair<char, Bytes>> answers;
};

Bytes ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& path, const Bytes& b) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

Bytes Noise(size_t n, unsigned seed) {
    std::mt19937 random(seed);
    Bytes b(n);
    for (auto& c : b)
        c = static_cast<uint8_t>(random());
    return b;
}

Bytes LE32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

class ProtFile : public ::testing::Test {
protected:
    ProtFile() {
        cwd = fs::current_path();
        // The name rule resolves inside the terminal's directory, the current one.
        fs::current_path(dir.Path());
        config = std::make_unique<CConfigFileTerm>("config.ini");
        rights = std::make_unique<CFileRights>(".", *config, "config.ini");
        file.SetFiles(rights.get());
    }
    ~ProtFile() override { fs::current_path(cwd); }

    // One ":" record (type, address, data): the answer letter.
    char Hex(int type, unsigned address, const Bytes& data) {
        char text[intelhex::kMaxText];
        const int n = intelhex::MakeHexRecord(type, address, static_cast<int>(data.size()),
                                              data.data(), text, sizeof text, false);
        EXPECT_GT(n, 0);
        return HexText(std::string(text + 1, static_cast<size_t>(n - 1)));
    }
    char HexText(const std::string& record) {
        link.answers.clear();
        file.HexRecord(record.c_str(), static_cast<int>(record.size()));
        EXPECT_EQ(link.answers.size(), 1u);
        return link.answers.empty() ? 0 : link.answers.back().first;
    }
    char HexName(int type, const std::string& name) {
        return Hex(type, 0, Bytes(name.begin(), name.end()));
    }
    char Binary(const Bytes& record) {
        link.answers.clear();
        file.BinaryRecord(record.data(), static_cast<int>(record.size()));
        EXPECT_EQ(link.answers.size(), 1u);
        return link.answers.empty() ? 0 : link.answers.back().first;
    }
    char BinaryStart(uint8_t kind, uint8_t coder, const std::string& name) {
        Bytes r = {kind, coder};
        r.insert(r.end(), name.begin(), name.end());
        r.push_back(0);
        return Binary(r);
    }
    char BinaryData(uint32_t offset, const Bytes& data, size_t from = 0, size_t n = SIZE_MAX) {
        Bytes r = {0};
        const Bytes o = LE32(offset);
        r.insert(r.end(), o.begin(), o.end());
        n = std::min(n, data.size() - from);
        r.insert(r.end(), data.begin() + static_cast<long>(from),
                 data.begin() + static_cast<long>(from + n));
        return Binary(r);
    }

    // Downloads data as ":" records of chunk bytes.
    void HexDownload(const std::string& name, const Bytes& data, size_t chunk = 128) {
        ASSERT_EQ(HexName(intelhex::kReceive, name), ':');
        uint16_t segment = 0;
        for (size_t at = 0; at < data.size(); at += chunk) {
            if (at / 65536 != segment / 0x1000) {
                segment = static_cast<uint16_t>(at / 65536 * 0x1000);
                ASSERT_EQ(Hex(intelhex::kSegment, 0, {static_cast<uint8_t>(segment >> 8), 0}), ':');
            }
            const size_t n = std::min(chunk, data.size() - at);
            ASSERT_EQ(Hex(intelhex::kData, at & 0xFFFF,
                          Bytes(data.begin() + static_cast<long>(at),
                                data.begin() + static_cast<long>(at + n))),
                      ':');
        }
        ASSERT_EQ(Hex(intelhex::kEndOfFile, 0, {}), ':');
    }
    // Reads a file back with ":" "F" and "G" records.
    Bytes HexUpload(const std::string& name) {
        EXPECT_EQ(HexName(intelhex::kSend, name), ':');
        Bytes out;
        for (int guard = 0; guard < 100000; ++guard) {
            EXPECT_EQ(Hex(intelhex::kGetNext, 0, {}), ':');
            const Bytes& text = link.answers.back().second;
            uint8_t data[intelhex::kMaxData + 1];
            intelhex::Record r;
            const int type =
                intelhex::ParseHexRecord(reinterpret_cast<const char*>(text.data()), text.size(),
                                         data, sizeof data, r, true, false);
            if (type == intelhex::kEndOfFile) break;
            EXPECT_EQ(type, intelhex::kData);
            EXPECT_EQ(r.address, out.size() & 0xFFFF);
            out.insert(out.end(), data, data + r.length);
        }
        return out;
    }
    Bytes BinaryUpload(const std::string& name) {
        EXPECT_EQ(BinaryStart('F', 0, name), ';');
        Bytes out;
        for (int guard = 0; guard < 100000; ++guard) {
            EXPECT_EQ(Binary({'G'}), ';');
            const Bytes& r = link.answers.back().second;
            if (r.size() == 1 && r[0] == 1) break;
            EXPECT_GE(r.size(), 5u);
            EXPECT_EQ(r[0], 0);
            EXPECT_EQ(Bytes(r.begin() + 1, r.begin() + 5), LE32(static_cast<uint32_t>(out.size())));
            out.insert(out.end(), r.begin() + 5, r.end());
        }
        return out;
    }
    bool Logged(const std::string& text) {
        for (std::string& line : cap.Messages())
            seen.push_back(std::move(line));
        for (const std::string& line : seen)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    LogCapture cap{kLevelVerbose};
    std::vector<std::string> seen;
    TempDir dir;
    fs::path cwd;
    std::unique_ptr<CConfigFileTerm> config;
    std::unique_ptr<CFileRights> rights;
    FakeLink link;
    CProtFile file{link};
};

} // namespace

TEST_F(ProtFile, HexDownloadAndUploadRoundTrip) {
    for (size_t size : {size_t{0}, size_t{1}, size_t{128}, size_t{1000}, size_t{65536 + 300}}) {
        SCOPED_TRACE(size);
        const Bytes data = Noise(size, static_cast<unsigned>(size));
        HexDownload("image.bin", data);
        EXPECT_EQ(ReadFile(dir / "image.bin"), data);
        EXPECT_FALSE(fs::exists(dir / "protocol.tmp"));
        EXPECT_EQ(HexUpload("image.bin"), data);
        EXPECT_FALSE(file.Sending());
    }
}

TEST_F(ProtFile, HexSegmentsRepeatsAndGaps) {
    // 020000021000EC sets segment 0x1000: address 16 is then offset 4096 * 16 + 16.
    const Bytes first = Noise(65552, 1);
    ASSERT_EQ(HexName(intelhex::kReceive, "seg.bin"), ':');
    for (size_t at = 0; at < first.size(); at += 128) {
        const size_t n = std::min<size_t>(128, first.size() - at);
        if (at == 65536) {
            ASSERT_EQ(HexText("020000021000EC"), ':');
        }
        ASSERT_EQ(Hex(0, at & 0xFFFF,
                      Bytes(first.begin() + static_cast<long>(at),
                            first.begin() + static_cast<long>(at + n))),
                  ':');
    }
    EXPECT_TRUE(Logged("Intel seg.bin segment 0x1000"));
    // The last record again (its answer was lost): acknowledged, written once.
    const Bytes tail(first.end() - 16, first.end());
    EXPECT_EQ(Hex(0, 0, tail), ':');
    EXPECT_EQ(Hex(0, 16, {1, 2}), ':');
    EXPECT_EQ(Hex(intelhex::kEndOfFile, 0, {}), ':');
    Bytes expected = first;
    expected.insert(expected.end(), {1, 2});
    EXPECT_EQ(ReadFile(dir / "seg.bin"), expected);

    // A gap is refused and ends the transfer; the old file stays.
    ASSERT_EQ(HexName(intelhex::kReceive, "seg.bin"), ':');
    EXPECT_EQ(Hex(0, 0, {9}), ':');
    EXPECT_EQ(Hex(0, 5, {9}), '4');
    EXPECT_TRUE(Logged("Intel offset 5 expected 1 len 1"));
    EXPECT_FALSE(file.Receiving());
    EXPECT_EQ(Hex(0, 1, {9}), '4');
    EXPECT_EQ(Hex(intelhex::kEndOfFile, 0, {}), '4');
    EXPECT_EQ(ReadFile(dir / "seg.bin"), expected);
    EXPECT_FALSE(fs::exists(dir / "protocol.tmp"));
}

TEST_F(ProtFile, InterruptedDownloadKeepsTheOldFile) {
    const Bytes old = {'o', 'l', 'd'};
    WriteFile(dir / "keep.txt", old);
    for (int form = 0; form < 2; ++form) {
        if (form == 0) {
            ASSERT_EQ(HexName(intelhex::kReceive, "keep.txt"), ':');
            ASSERT_EQ(Hex(0, 0, {'n', 'e', 'w'}), ':');
        } else {
            ASSERT_EQ(BinaryStart('E', 0, "keep.txt"), ';');
            ASSERT_EQ(BinaryData(0, {'n', 'e', 'w'}), ';');
        }
        EXPECT_EQ(ReadFile(dir / "keep.txt"), old);
        // The host gives up and starts another transfer: the first one is dropped whole.
        ASSERT_EQ(HexName(intelhex::kSend, "keep.txt"), ':');
        EXPECT_EQ(ReadFile(dir / "keep.txt"), old);
        EXPECT_FALSE(fs::exists(dir / "protocol.tmp"));
    }
}

TEST_F(ProtFile, FailedWriteIsNeverAcknowledged) {
    const Bytes old = {'o', 'l', 'd'};
    WriteFile(dir / "full.txt", old);
    ASSERT_EQ(HexName(intelhex::kReceive, "full.txt"), ':');
    vireo::platform::SetWriteFaults({1, 0, false});
    const char answer = Hex(0, 0, {'n', 'e', 'w'});
    vireo::platform::SetWriteFaults({});
    EXPECT_EQ(answer, '4');
    EXPECT_EQ(Hex(intelhex::kEndOfFile, 0, {}), '4');
    EXPECT_EQ(ReadFile(dir / "full.txt"), old);
}

TEST_F(ProtFile, LzssDownloadSplitAcrossRecords) {
    std::string text;
    for (int i = 0; i < 200; ++i)
        text += "riga " + std::to_string(i % 13) + " dati aggiuntivi\n";
    const Bytes plain(text.begin(), text.end());
    const Bytes packed = lzssref::Encode(plain);
    ASSERT_LT(packed.size(), plain.size());
    // Records of odd sizes end inside flag groups and references.
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{250}}) {
        SCOPED_TRACE(chunk);
        ASSERT_EQ(BinaryStart('E', 1, "text.txt"), ';');
        for (size_t at = 0; at < packed.size(); at += chunk)
            ASSERT_EQ(BinaryData(static_cast<uint32_t>(at), packed, at, chunk), ';');
        ASSERT_EQ(Binary({1}), ';');
        EXPECT_EQ(ReadFile(dir / "text.txt"), plain);
        EXPECT_EQ(BinaryUpload("text.txt"), plain);
    }
    EXPECT_TRUE(Logged("Binary recv [CLZSSDecoder] text.txt"));
    EXPECT_TRUE(Logged("text.txt received " + std::to_string(packed.size()) + ", written " +
                       std::to_string(plain.size())));
}

TEST_F(ProtFile, BinaryRefusals) {
    const struct {
        Bytes record;
        const char* logged;
    } cases[] = {
        {{'E', 2, 'x', 0}, "Unknown decoder 2"},
        {{'F', 1, 'x', 0}, "Binary send encoder 1 not supported"},
        {{0, 0, 0, 0}, "Binary record 0 too short (4)"},
        {{'E', 0}, "Binary record 69 too short (2)"},
        {{}, "Binary record -1 too short (0)"},
        {{0, 0, 0, 0, 0, 1}, "Binary data without file"},
        {{1}, "Binary EOF without file"},
        {{'G'}, "Binary getdata without file"},
        {{'Z'}, "Unknown binary record 90"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Binary(c.record), '4') << c.logged;
        EXPECT_TRUE(Logged(c.logged)) << c.logged;
    }
    // Offset 100 while 50 bytes were expected: refused, the transfer closed.
    ASSERT_EQ(BinaryStart('E', 0, "gap.bin"), ';');
    ASSERT_EQ(BinaryData(0, Bytes(50, 7)), ';');
    EXPECT_EQ(BinaryData(0, Bytes(50, 7)), ';'); // the same record again
    EXPECT_EQ(BinaryData(100, Bytes(5, 7)), '4');
    EXPECT_FALSE(file.Receiving());
    EXPECT_FALSE(fs::exists(dir / "gap.bin"));
}

TEST_F(ProtFile, NamesStayInsideAndStateFilesAreNotTheHosts) {
    std::ofstream("config.ini") << "[TERM]\n";
    for (const char* name : {"../outside.bin", "/etc/passwd", "config.ini", "eeprom.bin",
                             "timb.dat", "protocol.tmp", ""}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(HexName(intelhex::kReceive, name), '4');
        EXPECT_EQ(BinaryStart('E', 0, name), '4');
    }
    EXPECT_EQ(HexName(intelhex::kSend, "config.ini"), '4');
    EXPECT_EQ(HexName(intelhex::kSend, "missing.bin"), '4');
    EXPECT_EQ(HexName(intelhex::kReceive, std::string(128, 'n')), '4');
    EXPECT_FALSE(fs::exists(dir.Path().parent_path() / "outside.bin"));
    // "\" reads as "/": a subfolder is fine.
    fs::create_directory(dir / "sub");
    HexDownload("sub\\inner.bin", {1, 2, 3});
    EXPECT_EQ(ReadFile(dir / "sub" / "inner.bin"), (Bytes{1, 2, 3}));
}

TEST_F(ProtFile, HexRefusals) {
    const struct {
        std::string record;
        const char* logged;
    } cases[] = {
        {"00000001FE", "Error decoding intel record -3"},
        {"0400000001", "Error decoding intel record -4"},
        {"0Z000001FF", "Error decoding intel record -2"},
        {"00000001FF", "Intel EOF without file"},
        {"00000047B9", "Intel getdata without file"},
        {"0100000000FF", "Intel data without file"},
        {"00000003FD", "Unknown intel record 3"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HexText(c.record), '4') << c.record;
        EXPECT_TRUE(Logged(c.logged)) << c.logged;
    }
    // "G" on an empty file answers the end record at once.
    WriteFile(dir / "empty.bin", {});
    ASSERT_EQ(HexName(intelhex::kSend, "empty.bin"), ':');
    ASSERT_EQ(Hex(intelhex::kGetNext, 0, {}), ':');
    EXPECT_EQ(link.answers.back().second,
              (Bytes{'0', '0', '0', '0', '0', '0', '0', '1', 'F', 'F'}));
}
