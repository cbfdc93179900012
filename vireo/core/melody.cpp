// Melodies on the buzzer. A note letter selects a column offset into a table of 120
// equal-tempered pitches (A4 = 440 Hz, twelve per octave from C).
#include "vireo/core/melody.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "vireo/platform/pltone.h"

namespace {

constexpr int kTableSize = 120;
// Numbers in a melody are held here: a length or tempo beyond it means nothing audible, and
// the cap keeps every duration product within int.
constexpr int kMaxNumber = 9999;

// Index 57 is 440 Hz and twelve steps double the pitch, so 69 gives 880. The table is built on the
// first call, by one thread only.
const std::array<int, kTableSize>& Frequencies() {
    static const std::array<int, kTableSize> table = [] {
        std::array<int, kTableSize> t{};
        for (int n = 0; n < kTableSize; ++n) {
            t[n] = static_cast<int>(std::lround(440.0 * std::exp2((n - 57) / 12.0)));
        }
        return t;
    }();
    return table;
}

// Column offset of a note letter, -1 for any other character.
int NoteOffset(char c) {
    switch (c) {
    case 'A':
        return 13;
    case 'B':
        return 15;
    case 'C':
        return 4;
    case 'D':
        return 6;
    case 'E':
        return 8;
    case 'F':
        return 9;
    case 'G':
        return 11;
    default:
        return -1;
    }
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}
    bool AtEnd() const { return pos_ >= text_.size(); }
    // The NUL at the end matches no digit or modifier, so parsing loops stop there without a test
    // of their own.
    char Peek() const { return AtEnd() ? '\0' : text_[pos_]; }
    char Take() { return AtEnd() ? '\0' : text_[pos_++]; }
    // The decimal number at the current position, 0 when there is none.
    int Number() {
        int n = 0;
        // Capping at every digit keeps n * 10 small, while digits past the cap are still consumed.
        while (IsDigit(Peek()))
            n = std::min(n * 10 + (Take() - '0'), kMaxNumber);
        return n;
    }

private:
    std::string_view text_;
    size_t pos_ = 0;
};

// Callers pass frequency 0 for a rest. A duration of 0 is dropped here, so length 0 plays nothing.
void Play(int freq, int ms) {
    if (ms > 0) vireo::platform::Buzzer().Tone(freq, ms);
}

// Each note is a letter followed by its modifiers in any order: '#', a length, or a sign with an
// octave. They apply to that note alone, as the defaults are set again for each letter.
void PlaySimple(std::string_view text) {
    Reader in(text);
    int unit = 200;
    // A leading digit divides the 200 ms unit: "2" makes it 100, "3" makes it 66.
    if (in.Peek() >= '1' && in.Peek() <= '9') unit = 200 / (in.Take() - '0');
    while (!in.AtEnd()) {
        const char letter = in.Take();
        bool sharp = false;
        int length = 1;
        int octave = 4;
        for (;;) {
            const char c = in.Peek();
            if (c == '#') {
                in.Take();
                sharp = true;
            } else if (c == '+' || c == '-') {
                in.Take();
                // Either sign only introduces the octave number: "C-3" plays in octave 3, and a
                // sign without a digit changes nothing.
                if (IsDigit(in.Peek())) octave = std::min(in.Number(), 9);
            } else if (IsDigit(c)) {
                length = in.Number();
            } else {
                break;
            }
        }
        const int offset = NoteOffset(letter);
        if (offset >= 0) {
            Play(MelodyFrequency(octave * 12 + offset + (sharp ? 1 : 0)), length * unit);
        } else if (letter == 'R') {
            Play(0, length * unit);
        }
    }
}

// Settings carry over from note to note: L, M, O and T last until changed, while < and > hold for
// the next note only.
void PlayMacro(std::string_view text) {
    Reader in(text);
    int whole = 1875;
    int defaultLength = 1;
    int length = 1;
    int octave = 4;
    int baseOctave = 4; // where the octave returns after a note shifted by < or >
    int divisor = 8;
    while (!in.AtEnd()) {
        const char c = in.Take();
        // In ASCII, digits, blanks and lowercase letters lie outside this range and are skipped.
        if (c < '<' || c > 'T') continue;
        const int offset = NoteOffset(c);
        if (offset >= 0) {
            int shift = 0;
            if (in.Peek() == '#' || in.Peek() == '+') {
                in.Take();
                shift = 1;
            } else if (in.Peek() == '-') {
                in.Take();
                shift = -1;
            }
            int o = std::max(octave, 0);
            // Octaves from 8 up play as 7, so the highest index is 8 * 12 + 15 + 1 = 112, inside
            // the table.
            if (o + 2 >= 10) o = 7;
            const int freq = MelodyFrequency((o + 1) * 12 + offset + shift);
            const int duration = whole * length;
            // The rest is cut from the note, not added to it. T120 makes whole 500; with divisor 8
            // the tone lasts 438 ms and the rest 62. Divisor 0, set by ML, leaves no rest.
            const int rest = divisor != 0 ? duration / divisor : 0;
            Play(freq, duration - rest);
            Play(0, rest);
            octave = baseOctave;
            length = defaultLength;
            continue;
        }
        switch (c) {
        case '<':
            octave = std::max(octave - 1, 0);
            break;
        case '>':
            octave = std::min(octave + 1, 9);
            break;
        case 'L':
            defaultLength = in.Number();
            length = defaultLength;
            break;
        case 'M':
            if (in.Peek() == 'L') divisor = 0;
            if (in.Peek() == 'N') divisor = 8;
            if (in.Peek() == 'S') divisor = 4;
            if (in.Peek() == 'L' || in.Peek() == 'N' || in.Peek() == 'S') in.Take();
            break;
        case 'O':
            octave = in.Number();
            baseOctave = octave;
            break;
        case 'P':
            in.Number();
            Play(0, whole * length);
            break;
        case 'T': {
            // T0 would divide by zero: the tempo stays as it was.
            const int tempo = in.Number();
            if (tempo > 0) whole = 60000 / tempo;
            break;
        }
        default:
            break;
        }
    }
}

} // namespace

// An index outside the table gets the nearest end instead of reading past it.
int MelodyFrequency(int index) {
    return Frequencies()[std::clamp(index, 0, kTableSize - 1)];
}

// Modes other than 0 and 1 play nothing.
void PlayMelody(std::string_view text, int mode) {
    if (mode == 0) PlaySimple(text);
    if (mode == 1) PlayMacro(text);
}
