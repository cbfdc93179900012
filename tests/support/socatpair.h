// Two pseudo-terminals joined by socat, as a real peer for the serial device tests: what one
// end writes the other reads; Stop hangs both up, Start brings them back under the same names.
// The ends start cooked (echo, line editing, signals): the port must make its line binary.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "vireo/platform/pltime.h"

class SocatPair {
public:
    SocatPair() {
        std::random_device random;
        dir_ = std::filesystem::temp_directory_path() /
               ("velt-serial-" + std::to_string(random()) + std::to_string(random()));
        std::filesystem::create_directories(dir_);
        Start();
    }
    ~SocatPair() {
        Stop();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    SocatPair(const SocatPair&) = delete;
    SocatPair& operator=(const SocatPair&) = delete;

    std::string A() const { return (dir_ / "a").string(); }
    std::string B() const { return (dir_ / "b").string(); }
    // True when both ends are there.
    bool Ready() const { return Exists(A()) && Exists(B()); }
    // What socat said, for a failure message.
    std::string Error() const {
        std::ifstream in(dir_ / "socat.err");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Starts socat and waits (at most 5 s) for both ends.
    void Start() {
        if (pid_ != 0) return;
        const std::string pidFile = (dir_ / "pid").string();
        const std::string command = "socat pty,link='" + A() + "' pty,link='" + B() + "' 2>'" +
                                    (dir_ / "socat.err").string() + "' & echo $! >'" + pidFile +
                                    "'";
        if (std::system(command.c_str()) != 0) return;
        std::ifstream in(pidFile);
        in >> pid_;
        WaitFor([this] { return Ready(); });
    }

    // Stops this socat (by its own process id) and waits until it has cleaned up its ends.
    void Stop() {
        if (pid_ <= 0) return;
        const std::string command = "kill " + std::to_string(pid_);
        std::system(command.c_str());
        pid_ = 0;
        WaitFor([this] { return !Exists(A()) && !Exists(B()); });
    }

private:
    static bool Exists(const std::string& path) {
        std::error_code ignored;
        return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
    }
    template <class Done> static void WaitFor(Done done) {
        for (int i = 0; i < 500 && !done(); i++)
            vireo::platform::SleepMs(10);
    }

    std::filesystem::path dir_;
    long pid_ = 0;
};
