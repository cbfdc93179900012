/*
 * Turns input changes into script runs across two threads joined by a bounded queue. The sampling
 * thread reads the input word, lets the watch decide which changes make events and pushes them
 * without waiting for the script. The script thread pops one event at a time, sets the script
 * variables from it and runs the script to its end before taking the next.
 */
#include "services/thinput.h"

#include <string>
#include <utility>

#include "core/vars.h"
#include "script/script.h"
#include "vireo/core/config.h"
#include "vireo/core/thread.h"

namespace {

// Builds one key per input by adding its number to the name: COUNT0, COUNT1 and so on.
std::array<int, CInputWatch::kMaxInputs> ReadKeys(CConfigFile& config, const char* name) {
    std::array<int, CInputWatch::kMaxInputs> values{};
    for (int n = 0; n < CInputWatch::kMaxInputs; ++n)
        values[n] = config.GetInt("INPUT", (name + std::to_string(n)).c_str());
    return values;
}

} // namespace

InputSettings InputSettingsFromConfig(CConfigFile& config) {
    InputSettings s;
    s.clockMs = config.GetInt("INPUT", "CLOCK");
    s.event = config.GetString("INPUT", "EVENT");
    s.count = ReadKeys(config, "COUNT");
    s.timer = ReadKeys(config, "TIMER");
    return s;
}

bool CInputQueue::Push(const InputEvent& event) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (events_.size() >= limit_) return false;
        events_.push_back(event);
    }
    // Posted after the lock is released, so the woken Pop does not at once block on it.
    ready_.Post();
    return true;
}

bool CInputQueue::Pop(InputEvent& event, int ms) {
    if (ready_.Wait(ms) != 0) return false;
    std::lock_guard<std::mutex> guard(lock_);
    // Wake posts without adding an event, so a successful wait can still find the queue empty.
    if (events_.empty()) return false;
    event = events_.front();
    events_.pop_front();
    return true;
}

// The input script's thread: one event at a time, for as long as the sampling runs.
class CThreadInput::ScriptThread : public CThread {
public:
    explicit ScriptThread(CThreadInput& owner) : CThread(0), owner_(owner) {
        SetClass("CThreadInputScript");
        SetName("CThreadInputScript");
    }
    ~ScriptThread() override {
        // The thread uses the owner's queue and settings, so it must have ended before they are
        // destroyed.
        Stop();
        WaitEnd();
    }
    void Stop() {
        // The flag is set before the wake: in the other order the thread could wake, see no stop
        // and wait up to another ten seconds.
        stop_ = true;
        owner_.queue_.Wake();
    }

protected:
    void Main() override {
        while (!stop_)
            owner_.RunNext(kScriptWaitMs);
    }

private:
    CThreadInput& owner_;
    std::atomic<bool> stop_{false};
};

CThreadInput::CThreadInput(const TermContext& context, InputSettings settings)
    : CThreadTermGroup(0, 0), context_(context), settings_(std::move(settings)),
      watch_(settings_.count, settings_.timer, settings_.inputs), queue_(settings_.queueLimit) {
    SetClass("CThreadInput");
    SetName("CThreadInput");
}

CThreadInput::~CThreadInput() {
    scripts_.reset();
}

void CThreadInput::Prepare() {
    const int word = context_.outputs->ReadInputs();
    lastWord_ = word;
    LogNotice("Clock %d, bit %d", settings_.clockMs, settings_.inputs);
    watch_.Reset(word);
}

int CThreadInput::Setup() {
    // Prepare comes first so that counting starts from the present word, and inputs already set
    // are not taken for changes.
    Prepare();
    scripts_ = std::make_unique<ScriptThread>(*this);
    scripts_->Resume();
    return 0;
}

int CThreadInput::Loop() {
    // A zero period would sample without pause.
    if (Wait(settings_.clockMs > 0 ? settings_.clockMs : 1) != 0) return 1;
    Sample();
    return 0;
}

void CThreadInput::Cleanup() {
    // Only asks for the stop; the wait for a script still running is left to the destructor.
    if (scripts_) scripts_->Stop();
}

void CThreadInput::Sample() {
    const int word = context_.outputs->ReadInputs();
    lastWord_ = word;
    for (const InputEvent& event : watch_.Sample(word)) {
        LogInfo("Bit %2d Count %d", event.input, event.count);
        if (queue_.Push(event)) continue;
        // Said when the dropping starts, then counted: a chattering input must not flood
        // the log.
        if (dropped_++ == 0) LogWarning("Input events dropped: the input script is behind");
    }
}

bool CThreadInput::RunNext(int ms) {
    InputEvent event;
    if (!queue_.Pop(event, ms)) return false;
    if (gVars != nullptr) {
        gVars->SetInt("INBIT", event.input);
        gVars->SetInt("INVALUE", event.value);
        gVars->SetInt("INCOUNT", event.count);
    }
    CScript script("", context_.scripts);
    const std::string& file = settings_.event;
    const size_t keep = CBase::kNameSize - 1;
    // Keeps the end of a name that is too long, the part that tells files apart: three characters
    // over the limit drop the first three.
    script.SetName(file.size() > keep ? file.c_str() + file.size() - keep : file.c_str());
    script.Run(file);
    return true;
}
