// CInputWatch: counts the changes of each watched digital input and says when an input has
// changed often enough; quiet samples make it forget a few changes.
#pragma once
#include <array>
#include <vector>

struct InputEvent {
    int input = 0;
    int count = 0;
    int value = 0; // 1 when the input's bit is set
};

class CInputWatch {
public:
    static constexpr int kMaxInputs = 16;

    // count[n] changes of input n make an event (0 or less: not watched); timer[n] quiet
    // samples start the count again (below 1: never). inputs: how many are looked at.
    CInputWatch(const std::array<int, kMaxInputs>& count, const std::array<int, kMaxInputs>& timer,
                int inputs);
    // The word the sampling starts from.
    void Reset(int word);
    // One sample: the events it makes, in input order.
    std::vector<InputEvent> Sample(int word);

private:
    struct Watch {
        int count = 0;
        int timer = 0;
        int last = 0;
        int changes = 0;
        int quiet = 0;
    };
    std::array<Watch, kMaxInputs> watches_;
    int inputs_;
};
