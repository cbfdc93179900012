// The buzzer: a tone of a frequency for a duration. The desktop plays it through the sound
// card; tests put a recording generator in its place.
#pragma once
#include <memory>
#include <mutex>
#include <vector>

namespace vireo::platform {

class ToneGenerator {
public:
    virtual ~ToneGenerator() = default;
    // Plays freqHz for ms milliseconds and returns when it has been played; freqHz <= 0 is
    // a rest of that length.
    virtual void Tone(int freqHz, int ms) = 0;
};

// Sleeps for the duration and makes no sound (no sound device, or sound switched off).
class SilentToneGenerator : public ToneGenerator {
public:
    void Tone(int freqHz, int ms) override;
};

// Keeps every tone asked for and returns at once.
class RecordingToneGenerator : public ToneGenerator {
public:
    struct Note {
        int freqHz;
        int ms;
        bool operator==(const Note&) const = default;
    };
    void Tone(int freqHz, int ms) override;
    std::vector<Note> Take();

private:
    std::mutex mutex_;
    std::vector<Note> notes_;
};

// The sound card through SDL audio; a silent generator when no audio device opens
// (VELT_SOUND=none asks for silence).
std::unique_ptr<ToneGenerator> MakeDesktopToneGenerator();

// The generator the buzzer uses; created on first use with MakeDesktopToneGenerator.
ToneGenerator& Buzzer();
// Replaces the buzzer's generator (not owned); null goes back to the desktop one.
void SetBuzzer(ToneGenerator* generator);

} // namespace vireo::platform
