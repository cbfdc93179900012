// The FTP control line rules: any bytes cut into lines (none longer than the limit), each
// split into its command and argument, the argument read as a PORT address and resolved as a
// name against a current directory: a resolved name never climbs out of the root.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vireo/net/ftp.h"

namespace {

void Require(bool condition) {
    if (!condition) std::abort();
}

void CheckResolved(const std::string& out) {
    Require(!out.empty() && out[0] == '/');
    Require(out == "/" || out.back() != '/');
    Require(out.find("//") == std::string::npos);
    // No component is "." or "..".
    size_t pos = 0;
    while (pos < out.size()) {
        size_t next = out.find('/', pos + 1);
        if (next == std::string::npos) next = out.size();
        const std::string part = out.substr(pos + 1, next - pos - 1);
        Require(part != "." && part != "..");
        Require(part.find('\\') == std::string::npos);
        pos = next;
    }
    const std::string relative = ftp::VirtualToRelative(out);
    Require(!relative.empty() && relative[0] != '/');
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ftp::LineAssembler lines;
    for (size_t i = 0; i < size; ++i) {
        if (lines.Push(static_cast<char>(data[i])) != ftp::LineAssembler::Result::kLine) continue;
        const std::string& line = lines.Line();
        Require(line.size() < ftp::kLineMax);
        Require(line.find('\n') == std::string::npos);
        const ftp::Command cmd = ftp::ParseCommand(line);
        Require(cmd.verb.find(' ') == std::string::npos);
        Require(!cmd.hasArg || (!cmd.arg.empty() && cmd.arg[0] != ' '));
        SocketAddress a;
        if (ftp::ParseHostPort(cmd.arg, a)) Require(a.ip != 0 && a.port != 0);
        std::string out;
        if (ftp::ResolveVirtual("/sub/dir", cmd.arg, out)) CheckResolved(out);
        if (ftp::ResolveVirtual("/", cmd.arg, out)) CheckResolved(out);
    }
    return 0;
}
