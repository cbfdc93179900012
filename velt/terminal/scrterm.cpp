/*
 * Lets scripts act on the terminal: handlers read a statement's tokens, fetch the current reader,
 * the host's context or its settings, and make the call there. They answer 0 when the statement is
 * done, and 1 or what Error returns when it is refused. Values go back to the script as variables.
 * The light commands and BADGEMSG need a current reader, which the terminal thread's badge
 * hand-over sets and its acknowledgement clears.
 */
#include "terminal/scrterm.h"

#include <iterator>
#include <string>

#include "core/badges.h"
#include "core/termcontext.h"
#include "core/thgroup.h"
#include "core/users.h"
#include "core/vars.h"
#include "readers/cardreader.h"
#include "script/scrcmdint.h"
#include "script/script.h"
#include "vireo/core/config.h"

namespace {

// Token count checked before the handler reads anything.
template <int Min, ScriptHandler Run> int Checked(CScript& s) {
    // Min counts the command word as well: IMPORT is registered with 3 and reads tokens 1 and 2. A
    // handler that starts to read a further token needs a higher Min in the table.
    if (s.CheckArgs(Min)) return 1;
    return Run(s);
}

// Changes the letters A to Z only, whatever the locale, so "Badge" becomes "badge" and accented
// bytes stay as they are.
std::string Lower(const std::string& text) {
    std::string s(text);
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Reports the missing context itself, so callers just return 1. ONLINE does not use it, because
// there a missing context is a normal answer.
const TermContext* Context(CScript& s) {
    const TermContext* context = s.GetHost().Context();
    if (context == nullptr) s.Error("%s without a terminal", s.GetToken(0));
    return context;
}

// The reader whose badge is being processed, with the message a script gets without one.
template <void (CardReader::*Signal)(int)> int Light(CScript& s, const char* missing) {
    // Set from CThreadTerm::Deliver until BadgeAck, so a light command works in events such as
    // TIMB or BADGEVALID and is an error in an idle one such as TERMMAIN.
    CardReader* reader = GetCurrentReader();
    if (reader == nullptr) return s.Error("%s", missing);
    (reader->*Signal)(s.GetIntArg(1, 0));
    return 0;
}

int BadgeRed(CScript& s) {
    return Light<&CardReader::BadgeRed>(s, "BadgeRed() without badge");
}
int BadgeGreen(CScript& s) {
    return Light<&CardReader::BadgeGreen>(s, "BadgeGreen() without badge");
}
int BadgeYellow(CScript& s) {
    return Light<&CardReader::BadgeYellow>(s, "BadgeYellow() without Badge");
}
int BadgeCustom(CScript& s) {
    return Light<&CardReader::BadgeCustom>(s, "BadgeCustom() without badge");
}

int BadgeMsg(CScript& s) {
    CardReader* reader = GetCurrentReader();
    if (reader == nullptr) return s.Error("BadgeMsg() without badge");
    reader->BadgeMsg(s.GetIntArg(1, 0), s.GetToken(2), s.GetToken(3));
    return 0;
}

// The list is settled before the file argument is looked at. An unknown list name fails with 1 and
// no message, a known list the terminal lacks is reported, and an import of 0 records counts as
// success.
int Import(CScript& s) {
    const TermContext* context = Context(s);
    if (context == nullptr) return 1;
    const std::string list = Lower(s.TokenText(1));
    CFileDataArray* target = nullptr;
    if (list == "badge") target = context->badges;
    if (list == "user") target = context->users;
    if (list != "badge" && list != "user") return 1;
    if (target == nullptr) return s.Error("IMPORT %s: no such list", list.c_str());
    std::string path;
    if (scrcmd::FileArg(s, 2, path)) return 1;
    const int count = target->Import(path.c_str());
    if (count < 0) return s.Error("Errore import %s from %s", list.c_str(), path.c_str());
    s.LogNotice("Importated %d %s from %s", count, list.c_str(), path.c_str());
    return 0;
}

// The failure answer goes in first, so a script finds -1 and a message even when there is no
// terminal. The statement itself still succeeds; the script has to test ONLINEFLAG.
int Online(CScript& s) {
    gVars->SetInt("ONLINEFLAG", -1);
    gVars->Set("ONLINEMSG", "Errore di comunicazione");
    const TermContext* context = s.GetHost().Context();
    if (context == nullptr) return 0;
    std::string message;
    // Taken as unsigned so that a character above 0x7F does not turn into a negative request type.
    const int type = static_cast<unsigned char>(s.TokenText(1)[0]);
    const int result = context->host->OnlineRequest(type, s.GetToken(2), message);
    // The protocol's request sets both itself; a terminal without a link answers here.
    gVars->SetInt("ONLINEFLAG", result);
    gVars->Set("ONLINEMSG", message);
    return 0;
}

int In(CScript& s) {
    const TermContext* context = Context(s);
    return context == nullptr ? 1 : scrcmd::SetVarInt(s, 1, context->outputs->ReadInputs());
}

int InOut(CScript& s) {
    const TermContext* context = Context(s);
    return context == nullptr ? 1 : scrcmd::SetVarInt(s, 1, context->outputs->GetOutput());
}

// The tokens go over in reverse order: OUT 5 1 calls OutputOp(1, 5).
int Out(CScript& s) {
    const TermContext* context = Context(s);
    if (context == nullptr) return 1;
    // Another operation changes nothing.
    context->outputs->OutputOp(s.GetIntArg(2, 0), s.GetIntArg(1, 0));
    return 0;
}

// Unlike OUT, this passes its tokens on in the order they are written.
int OutAsync(CScript& s) {
    const TermContext* context = Context(s);
    if (context == nullptr) return 1;
    context->outputs->OutAsync(s.GetIntArg(1, 1), s.GetIntArg(2, 0), s.GetIntArg(3, 0));
    return 0;
}

// The head of a statement without one: past the last reader there can be, so it is refused
// like any head the terminal does not have.
constexpr int kDefaultHead = 10;

// A reader head's direction override (VERSO) and its state on line.
int Head(CScript& s) {
    const TermContext* context = Context(s);
    if (context == nullptr) return 1;
    const int head = s.GetIntArg(2, kDefaultHead);
    // The range is tested before Get is called: with two readers, heads 0 and 1 pass and 2 is
    // refused. An empty slot is refused in the same way.
    CardReader* reader =
        head >= 0 && head < context->readers->Count() ? context->readers->Get(head) : nullptr;
    if (reader == nullptr) return s.Error("head XXXdir %d inesistente", head);
    const std::string word = Lower(s.TokenText(1));
    if (word == "putdir") {
        const int direction = s.GetIntArg(3, 0);
        reader->SetDirection(direction);
        s.LogInfo("head putdir %d %d", head, direction);
        return 0;
    }
    if (word == "status") return scrcmd::SetVarInt(s, 3, reader->IsOnline() ? 1 : 0);
    // Any word other than putdir and status reads the direction.
    const int direction = reader->GetDirection();
    s.LogInfo("head getdir %d %d", head, direction);
    return scrcmd::SetVarInt(s, 3, direction);
}

// The punch type of the next punches is the setting TIMB:TIMBTYPE, which badge processing
// reads at each punch.
int SetTimbType(CScript& s) {
    // The settings come from the script host, not the context, so this works without a terminal.
    CConfigFile* settings = s.GetHost().Settings();
    if (settings == nullptr) return s.Error("SETTIMBTYPE without settings");
    return settings->SetInt("TIMB", "TIMBTYPE", s.GetIntArg(1, 1)) > 0
               ? 0
               : s.Error("SETTIMBTYPE %d not kept", s.GetIntArg(1, 1));
}

int GetTimbType(CScript& s) {
    CConfigFile* settings = s.GetHost().Settings();
    if (settings == nullptr) return s.Error("GETTIMBTYPE without settings");
    return scrcmd::SetVarInt(s, 1, settings->GetInt("TIMB", "TIMBTYPE"));
}

int Pause(CScript& s) {
    SetPause(s.GetIntArg(1, 0));
    return 0;
}

int Shutdown(CScript&) {
    RequestShutdown(0);
    return 0;
}

int Reload(CScript&) {
    RequestShutdown(1);
    return 0;
}

// Entries without Checked accept any number of tokens; BADGERED alone passes 0 to the reader.
CScriptCommand termCommands[] = {
    {"BADGERED", &BadgeRed},
    {"BADGEGREEN", &BadgeGreen},
    {"BADGEYELLOW", &BadgeYellow},
    {"BADGECUSTOM", &BadgeCustom},
    {"BADGEMSG", &BadgeMsg},
    {"IMPORT", &Checked<3, Import>},
    {"ONLINE", &Checked<3, Online>},
    {"IN", &Checked<2, In>},
    {"INOUT", &Checked<2, InOut>},
    {"OUT", &Checked<3, Out>},
    {"OUTASYNC", &Checked<4, OutAsync>},
    {"HEAD", &Checked<4, Head>},
    {"SETTIMBTYPE", &Checked<2, SetTimbType>},
    {"GETTIMBTYPE", &Checked<2, GetTimbType>},
    {"PAUSE", &Checked<2, Pause>},
    {"SHUTDOWN", &Shutdown},
    {"RELOAD", &Reload},
};

} // namespace

void RegisterTermCommands() {
    CScript::AddCommands(termCommands, std::size(termCommands));
}
