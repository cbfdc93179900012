// Shared pieces of the record-list benchmarks: a scratch directory removed at exit and badge
// codes in a scrambled order, so that loads and imports sort real work.
#pragma once
#include <cstdio>
#include <filesystem>
#include <string>

namespace listbench {

// The i-th of n distinct 20-digit codes, in an order far from sorted.
inline std::string Code(int i, int n) {
    const long long scrambled = (static_cast<long long>(i) * 2654435761LL) % n;
    char code[32];
    std::snprintf(code, sizeof code, "%020lld", scrambled);
    return code;
}

class Scratch {
public:
    explicit Scratch(const char* name) : dir_(std::filesystem::temp_directory_path() / name) {
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    ~Scratch() { std::filesystem::remove_all(dir_); }
    std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }

private:
    std::filesystem::path dir_;
};

} // namespace listbench
