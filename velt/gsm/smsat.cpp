/*
 * Builds command strings and judges answer lines for CThreadSms, which does the reading and
 * writing through CModem. The builders check nothing, so a number and a text must pass
 * IsPhoneAllowed and IsTextAllowed first. SendStart brings its own line end because it is written
 * raw; the read and delete commands leave it to CModem::Command.
 */
#include "gsm/smsat.h"

namespace smsat {

namespace {

bool IsPlain(const std::string& text) {
    for (char c : text) {
        // Where char is signed, a byte from 0x80 up would be negative and count as a control
        // character without this cast.
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F || c == '"') return false;
    }
    return true;
}

} // namespace

bool IsOk(const std::string& line) {
    return line.rfind("OK", 0) == 0;
}

long ListIndex(const std::string& line) {
    static const std::string kPrefix = "+CMGL:";
    if (line.rfind(kPrefix, 0) != 0) return -1;
    size_t i = kPrefix.size();
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
        ++i;
    long index = 0;
    size_t digits = 0;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i, ++digits) {
        index = index * 10 + (line[i] - '0');
        // Checked at each digit, so the value stays below 1000000 and cannot overflow however many
        // digits come.
        if (index > kMaxIndex) return -1;
    }
    return digits > 0 ? index : -1;
}

std::vector<std::string> HeaderFields(const std::string& line) {
    std::vector<std::string> fields;
    std::string field;
    for (size_t i = 6; i < line.size(); ++i) {
        if (line[i] == ',' || line[i] == ' ') {
            if (!field.empty()) fields.push_back(field);
            field.clear();
        } else {
            field += line[i];
        }
    }
    if (!field.empty()) fields.push_back(field);
    return fields;
}

bool IsPhoneAllowed(const std::string& phone) {
    return !phone.empty() && phone.size() <= kMaxPhone && IsPlain(phone);
}

bool IsTextAllowed(const std::string& text) {
    return !text.empty() && IsPlain(text);
}

std::string SendStart(const std::string& phone) {
    return "AT+CMGS=\"" + phone + "\"\r\n";
}

std::string SendBody(const std::string& text) {
    return text + '\x1A';
}

std::string ReadCommand(long index) {
    return "AT+CMGR=" + std::to_string(index);
}

std::string DeleteCommand(long index) {
    return "AT+CMGD=" + std::to_string(index);
}

SendAnswer ClassifySendAnswer(const std::string& line) {
    if (IsOk(line)) return SendAnswer::kSent;
    // Searched anywhere in the line, so that "+CMS ERROR: 500" counts as a refusal too.
    if (line.find("ERROR") != std::string::npos) return SendAnswer::kRefused;
    return SendAnswer::kMore;
}

} // namespace smsat
