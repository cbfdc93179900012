// A log for tests: a CDebug whose lines are kept through the line hook, installed as the
// process's log for the life of the fixture.
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "vireo/core/debug.h"

class LogCapture {
public:
    explicit LogCapture(int level = kLevelVerbose, const char* prefix = "TEST") {
        previous_ = gDebug;
        log_ = new CDebug(prefix);
        log_->SetLevel(level);
        log_->SetHook(&LogCapture::Hook);
        Lines().clear();
        gDebug = log_;
    }
    ~LogCapture() {
        gDebug = previous_;
        delete log_;
    }
    CDebug& Log() { return *log_; }
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> guard(Mutex());
        return std::exchange(Lines(), {});
    }
    // The lines without their time stamp and line feed.
    std::vector<std::string> Messages() {
        std::vector<std::string> out;
        for (std::string& line : Take()) {
            if (line.size() >= 20 && line[2] == '/' && line[5] == '/') line.erase(0, 20);
            if (!line.empty() && line.back() == '\n') line.pop_back();
            out.push_back(line);
        }
        return out;
    }

private:
    static void Hook(const char* line) {
        std::lock_guard<std::mutex> guard(Mutex());
        Lines().push_back(line);
    }
    static std::vector<std::string>& Lines() {
        static std::vector<std::string> lines;
        return lines;
    }
    static std::mutex& Mutex() {
        static std::mutex m;
        return m;
    }
    CDebug* previous_;
    CDebug* log_;
};
