// Token lines come from scripts, configuration files and the monitor: any bytes must
// tokenise without fault, and the in-place and read-only forms must agree.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vireo/core/string.h"

namespace {

void Require(bool condition) {
    if (!condition) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // The first byte picks the separators, so both the default set and a custom one are fed.
    const bool custom = size > 0 && (data[0] & 1);
    CTokenString view;
    CTokenString inPlace;
    if (custom) {
        view.SetSeparators(",;\t");
        inPlace.SetSeparators(",;\t");
    }
    view.Tokenize(input);
    std::vector<char> line(input.begin(), input.end());
    line.push_back('\0');
    inPlace.Tokenize(line.data());

    Require(view.GetNumToken() == inPlace.GetNumToken());
    for (int i = 0; i < view.GetNumToken(); ++i) {
        const char* token = view.Get(i);
        const size_t length = std::strlen(token);
        Require(std::strcmp(token, inPlace.Get(i)) == 0);
        Require(length > 0 && length <= CTokenString::kMaxToken);

        char c;
        Require(view.GetChar(i, '?', c) == 0 && c == token[0]);
        int value;
        Require(view.GetInt(i, -1, value) == 0);
        char field[8];
        Require(view.GetString(i, "", field, sizeof field) == 0);
        Require(std::strncmp(field, token, sizeof field) == 0);
    }
    int value;
    Require(view.GetInt(view.GetNumToken(), 77, value) == 1 && value == 77);

    std::string joined;
    view.Join(joined, 1);
    CTokenString copy(view, 1);
    std::string again;
    copy.Join(again);
    Require(joined == again);
    copy.Keep(1, 3);
    Require(copy.GetNumToken() <= 2);
    return 0;
}
