/*
 * Drives a serial port through termios and keeps it in raw binary mode. Open claims the device and
 * stores the descriptor once set-up has succeeded; SetLine then picks speed and framing. Reads and
 * writes wait in poll, timed by the monotonic clock, on a descriptor that does not block. When an
 * error shows that the device is gone, Lose closes the port, and later calls find it closed until
 * Open succeeds again.
 */
#include "vireo/platform/plserial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

#include "vireo/platform/pltime.h"

namespace vireo::platform {

namespace {

// Pairs a plain baud number with its termios code; the two lookups below search the table in
// opposite directions.
struct Rate {
    unsigned baud;
    speed_t code;
};

constexpr Rate kRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

const Rate* RateOf(unsigned baud) {
    for (const Rate& r : kRates)
        if (r.baud == baud) return &r;
    return nullptr;
}

unsigned BaudOf(speed_t code) {
    for (const Rate& r : kRates)
        if (r.code == code) return r.baud;
    // 0 stands for a speed that is not in the table.
    return 0;
}

tcflag_t SizeFlag(int dataBits) {
    switch (dataBits) {
    case 5:
        return CS5;
    case 6:
        return CS6;
    case 7:
        return CS7;
    // Widths other than 5, 6 and 7 become 8 bits.
    default:
        return CS8;
    }
}

int DataBitsOf(tcflag_t cflag) {
    switch (cflag & CSIZE) {
    case CS5:
        return 5;
    case CS6:
        return 6;
    case CS7:
        return 7;
    default:
        return 8;
    }
}

// Binary line: no translation, no echo, no signals, no flow control by the kernel, modem
// status lines ignored for opening and hang-up, reads that never wait on their own.
void MakeBinary(termios& t) {
    t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                   IXANY | INPCK | IGNPAR);
    t.c_oflag &= ~OPOST;
    t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~CRTSCTS;
    t.c_cflag |= CLOCAL | CREAD;
    // With both at 0 a read may return 0 bytes at once on an idle line, so Read has to wait in
    // poll first.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
}

// Errors after which the device is gone rather than busy.
bool IsLostError(int error) {
    return error == EIO || error == ENXIO || error == ENODEV || error == EBADF;
}

class TermiosSerial : public OsSerial {
public:
    ~TermiosSerial() override { Close(); }

    int Open(const char* path) override {
        Close();
        // O_NOCTTY keeps the port from becoming the controlling terminal, whose hang-up would
        // signal the process. O_NONBLOCK keeps the open from waiting for carrier.
        int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return 1;
        termios t{};
        // TIOCEXCL makes later opens by ordinary processes fail with EBUSY.
        if (tcgetattr(fd, &t) != 0 || ioctl(fd, TIOCEXCL) != 0) return Refuse(fd);
        MakeBinary(t);
        if (tcsetattr(fd, TCSANOW, &t) != 0) return Refuse(fd);
        fd_ = fd;
        return 0;
    }

    void Close() override {
        if (fd_ < 0) return;
        // The claim would outlive this descriptor while another process (the far side of a
        // pseudo-terminal) still holds the device, and refuse the next open.
        ioctl(fd_, TIOCNXCL);
        close(fd_);
        fd_ = -1;
    }

    bool IsOpen() const override { return fd_ >= 0; }

    int SetLine(const SerialLine& line) override {
        termios t{};
        const Rate* rate = RateOf(line.baud);
        if (rate == nullptr) {
            errno = EINVAL;
            return 1;
        }
        if (fd_ < 0 || tcgetattr(fd_, &t) != 0) return 1;
        // Has to come before the parity step, because it clears INPCK, which that step sets.
        MakeBinary(t);
        cfsetispeed(&t, rate->code);
        cfsetospeed(&t, rate->code);
        // Old bits go first, as the new ones are merged in by OR: CS8 contains the bits of CS7, so
        // a change from 8 to 7 would otherwise stay at 8.
        t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
        t.c_cflag |= SizeFlag(line.dataBits);
        if (line.stopBits == 2) t.c_cflag |= CSTOPB;
        if (line.parity != SerialParity::kNone) {
            t.c_cflag |= PARENB;
            // Has the kernel check parity; with IGNPAR and PARMRK off, a bad byte is read as 0.
            t.c_iflag |= INPCK;
        }
        if (line.parity == SerialParity::kOdd) t.c_cflag |= PARODD;
        return tcsetattr(fd_, TCSANOW, &t) == 0 ? 0 : 1;
    }

    int GetLine(SerialLine& line) override {
        termios t{};
        if (fd_ < 0 || tcgetattr(fd_, &t) != 0) return 1;
        line.baud = BaudOf(cfgetospeed(&t));
        line.dataBits = DataBitsOf(t.c_cflag);
        line.stopBits = (t.c_cflag & CSTOPB) ? 2 : 1;
        line.parity = !(t.c_cflag & PARENB)  ? SerialParity::kNone
                      : (t.c_cflag & PARODD) ? SerialParity::kOdd
                                             : SerialParity::kEven;
        return 0;
    }

    long Read(void* buffer, size_t size, int timeoutMs) override {
        if (fd_ < 0) return kFailed;
        long waited = WaitFor(POLLIN, timeoutMs);
        // Results of 0 or below are passed on as they are, so kTimedOut, kFailed and kLost must
        // not be positive.
        if (waited <= 0) return waited;
        ssize_t n = read(fd_, buffer, size);
        if (n > 0) return static_cast<long>(n);
        // A terminal reads end-of-file only once it has hung up.
        if (n == 0) return Lose();
        if (errno == EAGAIN || errno == EINTR) return kTimedOut;
        return IsLostError(errno) ? Lose() : kFailed;
    }

    long Write(const void* data, size_t size, int timeoutMs) override {
        if (fd_ < 0) return kFailed;
        // Tries at once and waits for room only if the first attempt could not proceed. Part of
        // the data may be taken, so the caller has to go on from the returned count.
        ssize_t n = write(fd_, data, size);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            long waited = WaitFor(POLLOUT, timeoutMs);
            if (waited <= 0) return waited;
            n = write(fd_, data, size);
        }
        if (n > 0) return static_cast<long>(n);
        if (n == 0 || errno == EAGAIN || errno == EINTR) return kTimedOut;
        return IsLostError(errno) ? Lose() : kFailed;
    }

    long InputWaiting() override {
        int n = 0;
        if (fd_ < 0 || ioctl(fd_, FIONREAD, &n) != 0) return 0;
        return n;
    }

    int Drain() override {
        if (fd_ < 0) return 1;
        // tcdrain alone would block for ever on output the peer holds back: wait while the
        // queue keeps moving, and leave the last characters in the transmitter to tcdrain.
        int last = -1;
        uint64_t moved = MonotonicMillis();
        for (;;) {
            int queued = 0;
            // If the queue length cannot be read, tcdrain below decides the result.
            if (ioctl(fd_, TIOCOUTQ, &queued) != 0) break;
            if (queued == 0) break;
            uint64_t now = MonotonicMillis();
            // A change in the count restarts the stall clock: 400 bytes stuck since 2000 ms are
            // given up after 3000 ms, while a slow but moving queue may take longer in total.
            if (queued != last) {
                last = queued;
                moved = now;
            } else if (now - moved > kStallMs) {
                return 1;
            }
            SleepMs(1);
        }
        if (tcdrain(fd_) == 0) return 0;
        if (IsLostError(errno)) Lose();
        return 1;
    }

    int SetModemLine(unsigned line, bool on) override {
        int bits = (line & kLineRts ? TIOCM_RTS : 0) | (line & kLineDtr ? TIOCM_DTR : 0);
        if (fd_ < 0) return 1;
        // TIOCMBIS and TIOCMBIC touch just the lines in the mask, so RTS can change while DTR
        // stays as it is.
        return ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bits) == 0 ? 0 : 1;
    }

    int GetModemLines(unsigned& lines) override {
        int bits = 0;
        if (fd_ < 0 || ioctl(fd_, TIOCMGET, &bits) != 0) return 1;
        static constexpr struct {
            int tiocm;
            unsigned line;
        } kMap[] = {{TIOCM_RTS, kLineRts}, {TIOCM_DTR, kLineDtr}, {TIOCM_CTS, kLineCts},
                    {TIOCM_DSR, kLineDsr}, {TIOCM_CAR, kLineDcd}, {TIOCM_RNG, kLineRing}};
        // Written after the ioctl has succeeded; on failure the caller's value is unchanged.
        lines = 0;
        for (const auto& m : kMap)
            if (bits & m.tiocm) lines |= m.line;
        return 0;
    }

    bool IsExclusive() override {
        int on = 0;
        return fd_ >= 0 && ioctl(fd_, TIOCGEXCL, &on) == 0 && on != 0;
    }

private:
    // How long output may stand still before Drain gives up on it.
    static constexpr uint64_t kStallMs = 1000;

    static int Refuse(int fd) {
        // close may change errno, and the caller needs the first error.
        int error = errno;
        close(fd);
        errno = error;
        return 1;
    }

    long Lose() {
        int error = errno;
        // Clears fd_, so after one kLost the next Read or Write gets kFailed.
        Close();
        errno = error;
        return kLost;
    }

    // 1 when the descriptor is ready for events, else kTimedOut, kFailed or kLost. Restarts
    // after a signal with the time that is left.
    long WaitFor(short events, int timeoutMs) {
        uint64_t start = MonotonicMillis();
        for (;;) {
            int left = timeoutMs;
            if (timeoutMs > 0) {
                uint64_t spent = MonotonicMillis() - start;
                // With 500 ms asked for and 200 spent, 300 are left; a negative timeout waits
                // without limit.
                left = spent >= static_cast<uint64_t>(timeoutMs) ? 0 : timeoutMs - int(spent);
            }
            pollfd p{fd_, events, 0};
            int r = poll(&p, 1, left < 0 ? -1 : left);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return kFailed;
            if (r == 0) return kTimedOut;
            // Checked first, so data that came before a hang-up is still delivered; a bare POLLHUP
            // or POLLERR means the device is lost.
            if (p.revents & events) return 1;
            errno = EIO;
            return Lose();
        }
    }

    int fd_ = -1;
};

} // namespace

std::unique_ptr<OsSerial> MakeOsSerial() {
    // The caller owns the port, which starts closed.
    return std::make_unique<TermiosSerial>();
}

bool SerialRateSupported(unsigned baud) {
    // Tells whether the table has a code for the rate, not whether a given device can run at it.
    return RateOf(baud) != nullptr;
}

} // namespace vireo::platform
