// The text-message dialogue with a GSM modem as pure rules: the commands the terminal writes,
// what it reads out of the answers, and what it refuses to put into a command line.
#pragma once
#include <string>
#include <vector>

namespace smsat {

// Highest message index taken from a listing; the modem's storage has far fewer places.
constexpr long kMaxIndex = 99999;

// True when the answer line begins with "OK".
bool IsOk(const std::string& line);
// The index of a listing's first message ("+CMGL: 3,..." gives 3): the blanks after the
// prefix skipped, then decimal digits. -1 when the line is not a listing or holds no index.
long ListIndex(const std::string& line);
// The header fields of an answer to "AT+CMGR": the line after its first 6 characters, cut at
// commas and spaces (a run of them is one cut).
std::vector<std::string> HeaderFields(const std::string& line);

// A phone number or a message text that may go into a command line: not empty, and no
// control character (a CR or LF would end the command, Ctrl-Z would end the message early
// and ESC cancel it) nor double quote (the number is quoted in the command). The number is at
// most kMaxPhone characters.
constexpr size_t kMaxPhone = 32;
bool IsPhoneAllowed(const std::string& phone);
bool IsTextAllowed(const std::string& text);

// "AT+CMGS=\"<phone>\"\r\n": the start of a send, written as it is.
std::string SendStart(const std::string& phone);
// The message text and the Ctrl-Z that ends it.
std::string SendBody(const std::string& text);
std::string ReadCommand(long index);
std::string DeleteCommand(long index);

// What an answer line after a message's text says about the send: sent ("OK"), refused (any
// line holding "ERROR"), or not yet known (the reference "+CMGS: n", or anything else).
enum class SendAnswer { kSent, kRefused, kMore };
SendAnswer ClassifySendAnswer(const std::string& line);

} // namespace smsat
