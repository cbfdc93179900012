// What the script commands read from peers and files outside the terminal: an FTP server's
// replies, a serial device's answer, a message table and a text list. None may crash or read
// outside its input; the answer reader takes no more data than the frame announced.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "script/scrarray.h"
#include "script/scrtext.h"
#include "services/tecno.h"
#include "vireo/net/ftpclient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    size_t length = 0;
    const int code = ftpclient::ReplyCode(text, &length);
    if (code > 0 && (code < 100 || code > 599 || length == 0 || length > size)) std::abort();
    ftpclient::PassivePort(text);

    tecno::AnswerReader reader;
    for (size_t i = 0; i < size; ++i) {
        const int result = reader.Add(data[i]);
        if (result == tecno::AnswerReader::kMore) continue;
        if (result >= 0 && reader.Data().size() != static_cast<size_t>(result)) std::abort();
        break;
    }

    const auto messages = scrarray::ParseMessages(text);
    if (messages.size() > static_cast<size_t>(scrarray::kMaxMessage) + 1) std::abort();

    CTextFile list;
    list.Parse(text, text.substr(0, size % 4), size % 2 != 0 ? "ns" : "k");
    for (const std::string& line : list.Lines())
        if (line.size() > CTextFile::kMaxLine) std::abort();
    return 0;
}
