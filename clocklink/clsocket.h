// The operating-system side of the host library, free of OS types: connected UDP sockets with
// bounded waits, the monotonic tick and the local time stamp. Everything else is portable.
#pragma once
#include <cstddef>
#include <cstdint>

namespace clsocket {

constexpr int kNone = -1;

// Results of Connect.
enum class ConnectResult { kDone, kBadAddress, kFailed };

// A new IPv4 datagram socket, or kNone.
int Open();
// Connects to a dotted IPv4 address (no name look-up), so only that peer's datagrams arrive.
ConnectResult Connect(int fd, const char* dotted, int port);
void Close(int fd);

// Sends the whole datagram, waiting up to ms for room when the socket has none; true when
// every byte went out.
bool Send(int fd, const void* data, size_t length, int ms);
// Waits up to ms for a datagram: 1 one is waiting (or an error is), 0 none came.
int WaitReadable(int fd, int ms);
// Receives one datagram into data (a longer one is cut); its length, or -1 on a receive error.
long Receive(int fd, void* data, size_t size);

// ReceiveWithin's answer when no datagram came.
constexpr long kNothing = -2;
// How long ReceiveWithin waits on fd; false when the socket refuses it.
bool SetReceiveWait(int fd, int ms);
// Waits for one datagram at most the socket's receive wait and takes it, in one system call
// where WaitReadable and Receive make two: its length, kNothing when the wait ran out or a
// signal cut it short, -1 on a receive error.
long ReceiveWithin(int fd, void* data, size_t size);
// Throws away every datagram and pending error queued on the socket; their number.
int Drain(int fd);

// Monotonic milliseconds.
uint32_t TickMs();
// The local time as "dd/mm/yyyy HH:MM:SS " into out.
void LocalStamp(char* out, size_t size);

} // namespace clsocket
