// What the tests of the general script commands share: the commands registered, a memory
// display of 320 x 240, a recording buzzer and clock, and the scratch directory as the
// terminal's directory for the length of a test.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "script/scrcmd.h"
#include "scriptfixture.h"
#include "vireo/display/graphw.h"
#include "vireo/platform/pltone.h"

namespace scrcmdtest {

namespace fs = std::filesystem;

// Added before main, so before any test makes the first CScript.
inline const int generalCommandsAdded = (RegisterGeneralCommands(), 0);

// A clock that reads a fixed local time and keeps what TIME sets.
class RecordingClock : public CScriptClock {
public:
    BrokenTime now;
    std::vector<BrokenTime> set;
    int result = 0;
    void LocalNow(BrokenTime& tm) override { tm = now; }
    int SetLocal(const BrokenTime& tm) override {
        set.push_back(tm);
        return result;
    }
};

// A headless display of the given size, cleared to paper.
inline std::unique_ptr<CGWindows> MakeDisplay(int width, int height) {
    CGWindows::SetDefaultWidth(width);
    CGWindows::SetDefaultHeight(height);
    auto display = std::make_unique<CGWindows>(true);
    display->Clear();
    return display;
}

inline std::vector<uint8_t> Pixels(CGraphics& g) {
    CPageImage image;
    EXPECT_EQ(g.GetDisplayImage(image), 0);
    return image.pixels;
}

class CommandTest : public scripttest::ScriptTest {
protected:
    static constexpr int kWidth = 320;
    static constexpr int kHeight = 240;

    CommandTest() {
        previousDir_ = fs::current_path();
        fs::current_path(dir_.Path());
        display_ = MakeDisplay(kWidth, kHeight);
        previousDisplay_ = gr;
        gr = display_.get();
        vireo::platform::SetBuzzer(&tones_);
        // 15 January 2026, 10:20:30 local time.
        clock_.now.tm_year = 126;
        clock_.now.tm_mon = 0;
        clock_.now.tm_mday = 15;
        clock_.now.tm_hour = 10;
        clock_.now.tm_min = 20;
        clock_.now.tm_sec = 30;
        host_.clock = &clock_;
        log_.Messages(); // what setting up logged
    }
    ~CommandTest() override {
        vireo::platform::SetBuzzer(nullptr);
        gr = previousDisplay_;
        fs::current_path(previousDir_);
        CGWindows::SetDefaultWidth(640);
        CGWindows::SetDefaultHeight(480);
    }

    // Runs text as one statement.
    int Line(const std::string& text) {
        CScript script("line", &host_);
        return script.ExecuteLine(text);
    }
    // A display like the test's, drawn by draw: what a command should have drawn.
    std::vector<uint8_t> Expected(const std::function<void(CGraphics&)>& draw) {
        auto reference = MakeDisplay(kWidth, kHeight);
        draw(*reference);
        return Pixels(*reference);
    }
    std::vector<uint8_t> Drawn() { return Pixels(*display_); }
    int Ink() {
        int n = 0;
        for (uint8_t p : Drawn())
            n += p == 0;
        return n;
    }
    uint8_t At(int x, int y) { return Drawn()[static_cast<size_t>(y * kWidth + x)]; }
    // Whether a log message contains text, from the lines logged since the last call.
    bool LoggedNow(const std::string& text) { return Logged(log_.Messages(), text); }
    static std::string ReadFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::unique_ptr<CGWindows> display_;
    CGraphics* previousDisplay_ = nullptr;
    vireo::platform::RecordingToneGenerator tones_;
    RecordingClock clock_;
    fs::path previousDir_;
};

} // namespace scrcmdtest
