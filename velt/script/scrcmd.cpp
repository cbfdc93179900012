// The one table of the general commands with the number of tokens each checks, and the
// argument readers the handlers share.
#include "script/scrcmd.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <iterator>

#include "script/scrarray.h"
#include "script/scrcmdint.h"
#include "script/scrfield.h"
#include "core/vars.h"
#include "vireo/core/config.h"
#include "vireo/core/debug.h"
#include "vireo/display/graph.h"

namespace scrcmd {

namespace {

// A handler behind the check of its token count (command name included): the statement
// fails with the argument-count message before the handler reads anything.
template <int Min, ScriptHandler Run> int Checked(CScript& s) {
    // With Min 0 no check is compiled in, and the handler itself decides about missing tokens, as
    // Font does with CheckArgs and Bmp with GetNumToken.
    if constexpr (Min > 0) {
        if (s.CheckArgs(Min)) return 1;
    }
    return Run(s);
}

// The number is the least a handler needs, not the most it reads: LINE asks for 5, its name and
// four coordinates, while SSUBSTR asks for 4 and takes a fifth, the count, when given. HID passes
// with 2 here and checks for its third token itself.
CScriptCommand commands[] = {
    // Display and text.
    {"PRINT", &Checked<0, Print>},
    {"GPRINT", &Checked<0, GPrint>},
    {"FONT", &Checked<0, Font>},
    {"CLS", &Checked<0, Cls>},
    {"REVERSE", &Checked<0, Reverse>},
    {"BMP", &Checked<0, Bmp>}, // fails without a message below 4 tokens
    {"LINE", &Checked<5, Line>},
    {"HLINE", &Checked<4, HLine>},
    {"VLINE", &Checked<4, VLine>},
    {"RBOX", &Checked<5, RBox>},
    {"FRBOX", &Checked<5, FRBox>},
    {"ELLIPSE", &Checked<5, Ellipse>},
    {"FELLIPSE", &Checked<5, FEllipse>},
    {"CIRCLE", &Checked<4, Circle>},
    {"FCIRCLE", &Checked<4, FCircle>},
    {"ACTIVEPAGE", &Checked<2, ActivePage>},
    {"DISPLAYPAGE", &Checked<2, DisplayPage>},
    {"SAVEACTIVEPAGE", &Checked<2, SaveActivePage>},
    {"LOADACTIVEPAGE", &Checked<2, LoadActivePage>},
    {"GCALENDAR", &Checked<7, GCalendar>},
    {"CG", &Checked<2, Cg>},
    // Text and numbers.
    {"SLEN", &Checked<2, SLen>},
    {"SLEFT", &Checked<3, SLeft>},
    {"SRIGHT", &Checked<3, SRight>},
    {"SSUBSTR", &Checked<4, SSubstr>},
    {"STRCHR", &Checked<3, StrChr>},
    {"CHR", &Checked<2, Chr>},
    {"ASC", &Checked<2, Asc>},
    {"HEXBYTE", &Checked<3, HexByte>},
    {"HEXBIT", &Checked<4, HexBit>},
    {"CRC8", &Checked<2, Crc8>},
    {"MOD10", &Checked<2, Mod10>},
    {"TAG2FAAC", &Checked<3, Tag2Faac>},
    {"FAAC2TAG", &Checked<3, Faac2Tag>},
    {"TAG2OTHER", &Checked<4, Tag2Other>},
    {"HID", &Checked<2, Hid>},
    {"KEY2NUMBER", &Checked<2, Key2Number>},
    // Files.
    {"COPY", &Checked<3, Copy>},
    {"RENAME", &Checked<3, Rename>},
    {"DELETE", &Checked<2, Delete>},
    {"FILESIZE", &Checked<2, FileSize>},
    {"ECHO", &Checked<3, Echo>},
    {"AECHO", &Checked<3, AEcho>},
    {"SELECT", &Checked<5, Select>},
    {"GREP", &Checked<4, Grep>},
    // Settings, clock, log, use counts and sound.
    {"CONFIG", &Checked<4, Config>},
    {"CONFIGDEFAULT", &Checked<0, ConfigDefault>},
    {"TIME", &Checked<0, Time>},
    {"SLEEP", &Checked<2, Sleep>},
    {"LOG", &Checked<3, Log>},
    {"STATISTICS", &Checked<0, Statistics>},
    {"BEEP", &Checked<3, Beep>},
    {"SPEAKER", &Checked<2, Speaker>},
    {"PLAY", &Checked<3, Play>},
    {"WAV", &Checked<2, Wav>},
    // Arrays, message tables and input fields.
    {"ARRAY", &Checked<2, scrarray::Array>},
    {"MSG", &Checked<0, scrarray::Msg>},
    {"NUMFIELD", &Checked<5, scrfield::NumField>},
    {"TIMEFIELD", &Checked<5, scrfield::TimeField>},
    {"ITEMFIELD", &Checked<5, scrfield::ItemField>},
    {"GETFIELD", &Checked<3, scrfield::GetField>},
    {"GETCH", &Checked<3, scrfield::GetCh>},
    {"DISPFILE", &Checked<7, scrfield::DispFile>},
    {"KEYSEND", &Checked<2, scrfield::KeySend>},
};

} // namespace

// Returns 0 once the variable is set and 1 otherwise, so a handler can end with it and hand the
// result on as its own.
int SetVar(CScript& s, int i, std::string_view value) {
    const std::string& name = s.TokenText(i);
    // An empty name has two causes: CheckArgs reports a token that is absent, and the other
    // message covers one that is present but empty.
    if (name.empty()) return s.CheckArgs(i + 1) ? 1 : s.Error("No variable name");
    gVars->Set(name, value);
    return 0;
}

int SetVarInt(CScript& s, int i, int64_t value) {
    // The longest value, the lowest int64_t, takes 20 characters with its sign and one for the
    // end, so 24 hold every number.
    char text[24];
    snprintf(text, sizeof text, "%" PRId64, value);
    return SetVar(s, i, text);
}

// Gives the file name in token i as a relative path with single '/' separators. The host's check
// comes first, on the name as the script wrote it; on refusal path is left empty. For example,
// "/a//./b\c" becomes "a/b/c".
int FileArg(CScript& s, int i, std::string& path, FileOp op) {
    if (s.CheckArgs(i + 1)) return 1;
    const std::string& name = s.TokenText(i);
    path.clear();
    const FileVerdict verdict = s.GetHost().Files().Check({FileCaller::kTerminal}, op, name);
    if (!verdict.Allowed())
        return s.Error("File name %s refused: %s", name.c_str(), verdict.Reason());
    // Steps between separators: "." is dropped; both separators become '/'.
    size_t start = 0;
    // The <= allows one last pass at the end of the name, where the step is empty and dropped;
    // start then moves past the size and the loop ends.
    while (start <= name.size()) {
        size_t end = name.find_first_of("/\\", start);
        if (end == std::string::npos) end = name.size();
        const std::string_view step(name.data() + start, end - start);
        if (!step.empty() && step != ".") {
            // A separator goes in only between two kept steps, so the path neither begins nor ends
            // with one.
            if (!path.empty()) path += '/';
            path.append(step);
        }
        start = end + 1;
    }
    // A name made of separators and "." alone, such as "./", leaves no step to open.
    if (path.empty()) return s.Error("File name %s refused", name.c_str());
    return 0;
}

// Absent scales count as 1. Both outputs are written even when refused, so callers must look at
// the result before using them.
int ScaleArgs(CScript& s, int i, int& sx, int& sy) {
    sx = Int(s, i, 1);
    sy = Int(s, i + 1, 1);
    if (sx < 1 || sx > kMaxScale || sy < 1 || sy > kMaxScale)
        return s.Error("Scale %d x %d refused", sx, sy);
    return 0;
}

CGraphics* Display(CScript& s) {
    // The message is given here, so callers only test for null and return 1.
    if (gr == nullptr) s.Error("No display");
    return gr;
}

} // namespace scrcmd

void RegisterGeneralCommands() {
    // gDebug may be null, and the refusal then passes without a message.
    if (CScript::AddCommands(scrcmd::commands, std::size(scrcmd::commands)) != 0 &&
        gDebug != nullptr)
        gDebug->Print(kLevelError, "General script commands added after the first script");
}
