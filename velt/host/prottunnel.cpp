// The host's tunnel to the monitor. The writer and the polls meet in one queue: a writer waits
// until the polls carried its bytes, counted as positions in the stream of everything queued,
// so that a close or a time-out can let it go without losing count.
#include "host/prottunnel.h"

#include <algorithm>

#include "vireo/core/socket.h"

CProtTunnel::CProtTunnel() {
    SetClass("CProtTunnel");
}

CProtTunnel::~CProtTunnel() {
    carried_.Post();
}

void CProtTunnel::SetOpen(bool on) {
    CLock lock(lock_);
    open_ = on;
    ++session_;
    owner_.clear();
    sent_ = queued_;
    out_.clear();
    line_.clear();
    carried_.Post();
}

uint64_t CProtTunnel::Open(const std::string& owner) {
    CLock lock(lock_);
    SetOpen(true);
    owner_ = owner;
    return session_;
}

bool CProtTunnel::IsOwner(const std::string& owner) {
    CLock lock(lock_);
    return open_ && owner_ == owner;
}

int CProtTunnel::Write(const void* buffer, int length, int waitMs) {
    if (length <= 0) return 0;
    uint64_t mine = 0;
    {
        CLock lock(lock_);
        if (!open_) return -1;
        out_.append(static_cast<const char*>(buffer), static_cast<size_t>(length));
        queued_ += static_cast<uint64_t>(length);
        mine = queued_;
    }
    CTimer limit(static_cast<uint32_t>(std::max(0, waitMs)));
    limit.Start();
    for (;;) {
        {
            CLock lock(lock_);
            if (sent_ >= mine) return 0;
            if (limit.Expired()) {
                // The host stopped polling: what waits is withdrawn with the writer.
                sent_ = queued_;
                out_.clear();
                LogNotice("Timeout Monitor Write");
                return -1;
            }
        }
        carried_.Wait(static_cast<int>(std::min<uint32_t>(limit.Remaining() + 1, 1000)));
    }
}

void CProtTunnel::Queue(const std::string& output) {
    CLock lock(lock_);
    out_ += output;
    queued_ += output.size();
}

bool CProtTunnel::NextChunk(std::string& chunk, uint64_t& at) {
    CLock lock(lock_);
    if (!open_ || out_.empty()) return false;
    chunk = out_.substr(0, kChunk);
    at = sent_;
    return true;
}

void CProtTunnel::Delivered(uint64_t at, size_t length) {
    {
        CLock lock(lock_);
        // A close or a writer's time-out moved the stream on: these bytes are gone already.
        if (at != sent_) return;
        const size_t n = std::min(length, out_.size());
        out_.erase(0, n);
        sent_ += n;
    }
    carried_.Post();
}

bool CProtTunnel::Key(int byte, std::string& line, uint64_t& session) {
    CLock lock(lock_);
    session = session_;
    if (byte != '\r' && byte != '\n') {
        if (byte == 8 || byte == 127) {
            if (!line_.empty()) line_.pop_back();
        } else if (line_.size() < kLineMax) {
            line_ += static_cast<char>(byte);
        }
        return false;
    }
    if (byte == '\n' && line_.empty()) return false;
    line = std::move(line_);
    line_.clear();
    return true;
}
