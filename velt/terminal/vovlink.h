// VovServerMode: the VOV server mode (VOV:MODE 1) as the terminal thread sees it: the thread
// hands itself over to it for good, giving it the badges its readers deliver.
#pragma once
#include <functional>
#include <string>

class VovServerMode {
public:
    virtual ~VovServerMode() = default;
    // A badge waiting at the terminal, taken and its reader released at once; false when none.
    using BadgeSource = std::function<bool(std::string& text)>;
    // Serves host applications until the program stops.
    virtual void Serve(const BadgeSource& badges) = 0;
};
