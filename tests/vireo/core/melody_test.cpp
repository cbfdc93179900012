#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vireo/core/melody.h"
#include "vireo/platform/pltone.h"

namespace {

using vireo::platform::RecordingToneGenerator;
using Notes = std::vector<RecordingToneGenerator::Note>;

class Melody : public ::testing::Test {
protected:
    void SetUp() override { vireo::platform::SetBuzzer(&buzzer_); }
    void TearDown() override { vireo::platform::SetBuzzer(nullptr); }
    Notes Play(const std::string& text, int mode) {
        PlayMelody(text, mode);
        return buzzer_.Take();
    }

    RecordingToneGenerator buzzer_;
};

struct Case {
    const char* text;
    Notes notes;
};

TEST_F(Melody, TableIsTheEqualTemperedScale) {
    const int row4[] = {262, 277, 294, 311, 330, 349, 370, 392, 415, 440, 466, 494};
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(MelodyFrequency(48 + i), row4[i]) << i;
    EXPECT_EQ(MelodyFrequency(0), 16);
    EXPECT_EQ(MelodyFrequency(119), 15804);
    EXPECT_EQ(MelodyFrequency(-5), 16);
    EXPECT_EQ(MelodyFrequency(500), 15804);
}

TEST_F(Melody, SimpleNotation) {
    const Case cases[] = {
        {"C", {{330, 200}}}, // row 4, offset 4
        {"A", {{554, 200}}}, // offset 13 reaches into row 5
        {"C#2", {{349, 400}}},
        {"4CD", {{330, 50}, {370, 50}}},    // unit 200 / 4
        {"G+3 R3", {{247, 200}, {0, 600}}}, // the space is an item that plays nothing
        {"E-2#3", {{110, 600}}},            // octave 2, sharp, length 3
        {"B+9#", {{15804, 200}}},           // index 124 held at the table's end
        {"0C", {{330, 200}}},               // a leading 0 is no unit: skipped
        {"XCH", {{330, 200}}},              // unknown letters play nothing
        {"C+", {{330, 200}}},               // a sign without digits keeps octave 4
        {"C0D", {{370, 200}}},              // length 0 plays nothing
        {"9F", {{440, 22}}},
        {"", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Play(c.text, 0), c.notes) << c.text;
}

TEST_F(Melody, MacroNotation) {
    // Defaults: whole note 1875 ms, length 1, octave 4 (table row 5), normal articulation:
    // the last eighth of each note is silent.
    const Case cases[] = {
        {"C", {{659, 1641}, {0, 234}}},
        {"MLC", {{659, 1875}}},
        {"MSC#", {{698, 1407}, {0, 468}}},
        {"MLD-E+", {{698, 1875}, {880, 1875}}},
        {"ML<CC", {{330, 1875}, {659, 1875}}}, // < for one note only
        {"ML>>C", {{2637, 1875}}},
        {"ML<<<<<<C", {{41, 1875}}}, // octave 0 at the lowest: row 1
        {"MLO9C", {{5274, 1875}}},   // octave 9 plays as 7
        {"MLO2C>CC", {{165, 1875}, {330, 1875}, {165, 1875}}},
        {"MLT120C", {{659, 500}}},
        {"MLT0C", {{659, 1875}}}, // T0 leaves the tempo alone
        {"MLL2C", {{659, 3750}}}, // length multiplies the whole note
        {"P4", {{0, 1875}}},
        {"c d 123 xyz", {}}, // outside '<'..'T': skipped
    };
    for (const Case& c : cases)
        EXPECT_EQ(Play(c.text, 1), c.notes) << c.text;
}

TEST_F(Melody, OtherModesPlayNothing) {
    for (int mode : {-1, 2, 7})
        EXPECT_TRUE(Play("CDE", mode).empty()) << mode;
}

} // namespace
