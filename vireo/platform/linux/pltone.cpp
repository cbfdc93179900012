// The buzzer on the sound card: a square wave from an SDL audio callback whose frequency
// Tone() sets for the length of the note.
#include "vireo/platform/pltone.h"

#include <SDL.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "vireo/platform/pltime.h"

namespace vireo::platform {

void SilentToneGenerator::Tone(int, int ms) {
    if (ms > 0) SleepMs(static_cast<uint32_t>(ms));
}

void RecordingToneGenerator::Tone(int freqHz, int ms) {
    std::lock_guard<std::mutex> guard(mutex_);
    notes_.push_back({freqHz, ms});
}

std::vector<RecordingToneGenerator::Note> RecordingToneGenerator::Take() {
    std::lock_guard<std::mutex> guard(mutex_);
    // Swapping under the lock hands each note out once and leaves the list empty.
    return std::exchange(notes_, {});
}

namespace {

class SdlToneGenerator : public ToneGenerator {
public:
    static constexpr int kRate = 22050;

    bool Open() {
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return false;
        SDL_AudioSpec want{}, have{};
        want.freq = kRate;
        want.format = AUDIO_S16SYS;
        want.channels = 1;
        want.samples = 512;
        want.callback = &SdlToneGenerator::Fill;
        want.userdata = this;
        // The 0 for allowed changes makes SDL convert where needed, so Fill can rely on 16-bit
        // mono.
        device_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
        if (device_ == 0) {
            // device_ is still 0 here, so the destructor will not quit the subsystem a second
            // time.
            SDL_QuitSubSystem(SDL_INIT_AUDIO);
            return false;
        }
        rate_ = have.freq > 0 ? have.freq : kRate;
        // SDL opens a device paused; the callback first runs after this, when rate_ is already
        // set.
        SDL_PauseAudioDevice(device_, 0);
        return true;
    }

    ~SdlToneGenerator() override {
        if (device_ != 0) {
            SDL_CloseAudioDevice(device_);
            SDL_QuitSubSystem(SDL_INIT_AUDIO);
        }
    }

    // Blocks the caller for the note's length while the audio thread picks the pitch up from
    // freq_. A frequency of 0 or less is a rest of the same length.
    void Tone(int freqHz, int ms) override {
        freq_ = freqHz > 0 ? freqHz : 0;
        if (ms > 0) SleepMs(static_cast<uint32_t>(ms));
        freq_ = 0;
    }

private:
    static void Fill(void* self, Uint8* stream, int len) {
        static_cast<SdlToneGenerator*>(self)->Fill(reinterpret_cast<int16_t*>(stream),
                                                   static_cast<size_t>(len) / 2);
    }

    void Fill(int16_t* out, size_t samples) {
        // Read once per buffer, so a new pitch starts at a buffer boundary; 512 samples at 22050
        // Hz last about 23 ms.
        int freq = freq_;
        for (size_t i = 0; i < samples; ++i) {
            if (freq == 0) {
                out[i] = 0;
                continue;
            }
            // phase_ gains freq per sample and wraps at rate_, which makes freq periods a second.
            // At 22050 and 441 Hz a period is 50 samples, 25 high and 25 low. It carries over
            // between buffers, so the wave has no jump there.
            phase_ += static_cast<uint32_t>(freq);
            if (phase_ >= static_cast<uint32_t>(rate_)) phase_ -= static_cast<uint32_t>(rate_);
            out[i] = phase_ * 2 < static_cast<uint32_t>(rate_) ? 6000 : -6000;
        }
    }

    SDL_AudioDeviceID device_ = 0;
    int rate_ = kRate;
    uint32_t phase_ = 0;
    std::atomic<int> freq_{0};
};

std::mutex buzzerLock;
std::unique_ptr<ToneGenerator> desktopBuzzer;
ToneGenerator* currentBuzzer = nullptr;

} // namespace

std::unique_ptr<ToneGenerator> MakeDesktopToneGenerator() {
    const char* sound = std::getenv("VELT_SOUND");
    if (sound == nullptr || std::strcmp(sound, "none") != 0) {
        auto sdl = std::make_unique<SdlToneGenerator>();
        if (sdl->Open()) return sdl;
    }
    // Reached with "none" or when the sound card fails to open; notes then still take their time.
    return std::make_unique<SilentToneGenerator>();
}

ToneGenerator& Buzzer() {
    std::lock_guard<std::mutex> guard(buzzerLock);
    if (currentBuzzer == nullptr) {
        if (!desktopBuzzer) desktopBuzzer = MakeDesktopToneGenerator();
        currentBuzzer = desktopBuzzer.get();
    }
    return *currentBuzzer;
}

// The caller keeps ownership, so the generator must outlive its use. Null makes the next Buzzer()
// return to the desktop one.
void SetBuzzer(ToneGenerator* generator) {
    std::lock_guard<std::mutex> guard(buzzerLock);
    currentBuzzer = generator;
}

} // namespace vireo::platform
