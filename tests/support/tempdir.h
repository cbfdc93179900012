// A scratch directory for one test, named after the test and removed with the fixture.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

class TempDir {
public:
    TempDir() {
        path_ = std::filesystem::temp_directory_path() /
                ("vireo-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                 "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::filesystem::path operator/(const char* name) const { return path_ / name; }
    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
};
