// A raw FTP client for tests: reply lines, login, passive data connections, and small file
// helpers.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "vireo/core/socket.h"

class FtpTestClient {
public:
    explicit FtpTestClient(int port) : s_("TCP") {
        connected_ = s_.Connect("127.0.0.1", port) == 0;
    }
    bool Connected() const { return connected_; }
    // The next reply line (without CR LF); empty when none came within ms.
    std::string Line(int ms = 5000) {
        for (;;) {
            size_t lf = buffer_.find("\r\n");
            if (lf != std::string::npos) {
                std::string line = buffer_.substr(0, lf);
                buffer_.erase(0, lf + 2);
                return line;
            }
            char b[512];
            int n = s_.Recv(b, sizeof b, ms);
            if (n <= 0) return "";
            buffer_.append(b, static_cast<size_t>(n));
        }
    }
    void Send(const std::string& text) {
        s_.Send(text.data(), static_cast<int>(text.size()), 5000);
    }
    std::string Ask(const std::string& command) {
        Send(command + "\r\n");
        return Line();
    }
    void Login(const char* user, const char* password = "pw") {
        ASSERT_EQ(Ask(std::string("USER ") + user).substr(0, 3), "331");
        ASSERT_EQ(Ask(std::string("PASS ") + password).substr(0, 3), "230");
    }
    // PASV, then a data connection to the port it names.
    std::unique_ptr<CSocket> Passive() {
        const std::string r = Ask("PASV");
        unsigned h1, h2, h3, h4, p1, p2;
        if (std::sscanf(r.c_str(), "227 Entering Passive Mode (%u,%u,%u,%u,%u,%u)", &h1, &h2, &h3,
                        &h4, &p1, &p2) != 6)
            return nullptr;
        auto d = std::make_unique<CSocket>("TCP");
        if (d->Connect("127.0.0.1", static_cast<int>(p1 * 256 + p2)) != 0) return nullptr;
        return d;
    }
    CSocket& Socket() { return s_; }

private:
    CSocket s_;
    bool connected_ = false;
    std::string buffer_;
};

inline std::string FtpReadAll(CSocket& s) {
    std::string out;
    char b[8192];
    int n;
    while ((n = s.Recv(b, sizeof b, 5000)) > 0)
        out.append(b, static_cast<size_t>(n));
    return out;
}

inline std::string FtpFileText(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline void FtpWriteFile(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}
