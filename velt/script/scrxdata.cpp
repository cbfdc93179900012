/*
 * Runs the script command XDATA on the terminal's extra-data store. Xdata looks up the word after
 * the command in kForms, checks the token count of that form and the presence of the store, and
 * only then calls the form's function. Table numbers go through TableArg, and results return in
 * the script variables that the last tokens name.
 */
#include "script/scrxdata.h"

#include <cctype>
#include <cstdlib>
#include <iterator>
#include <string>

#include "core/termcontext.h"
#include "core/xdata.h"
#include "script/scrcmdint.h"
#include "script/script.h"

namespace {

// Only a is folded to lower case, so b must already be, as the words of kForms are. Both ends have
// to be reached together: "clea" and "clears" both fail against "clear".
bool SameWord(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    return i == a.size() && b[i] == '\0';
}

// The table number of token i; -1 after a warning when it is not one.
int TableArg(CScript& s, int i) {
    const std::string& text = s.TokenText(i);
    char* end = nullptr;
    const long n = std::strtol(text.c_str(), &end, 10);
    // strtol leaves end at the first character it cannot use, so "12x" is refused. The comma drops
    // the result of Error and hands -1 to the caller.
    if (text.empty() || *end != '\0' || n < 0 || n > CXDataArray::kMaxTable)
        return s.Error("XDATA: table %s not valid", text.c_str()), -1;
    return static_cast<int>(n);
}

int Clear(CScript& s, CXDataArray& x) {
    const int n = TableArg(s, 2);
    if (n < 0) return 1;
    x.Clear(n);
    return 0;
}

int Delete(CScript& s, CXDataArray& x) {
    const int n = TableArg(s, 2);
    if (n < 0) return 1;
    x.Delete(n, s.TokenText(3));
    return 0;
}

int Insert(CScript& s, CXDataArray& x) {
    const int n = TableArg(s, 2);
    if (n < 0) return 1;
    if (x.InsertUpdate(n, s.TokenText(3), s.TokenText(4)) != 0)
        return s.Error("XDATA insert %d %s: not stored", n, s.GetToken(3));
    return 0;
}

int Search(CScript& s, CXDataArray& x) {
    const int n = TableArg(s, 2);
    if (n < 0) return 1;
    std::string value;
    // Length -1 means the key was not found, and the variable of token 5 is then left alone.
    // Padding is cut: "AB  " gives 2 and "AB", while a value of blanks gives 0 and an empty text.
    if (!x.Get(n, s.TokenText(3), value)) return scrcmd::SetVarInt(s, 4, -1);
    const size_t end = value.find_last_not_of(' ');
    value.resize(end == std::string::npos ? 0 : end + 1);
    if (scrcmd::SetVarInt(s, 4, static_cast<int64_t>(value.size())) != 0) return 1;
    return scrcmd::SetVar(s, 5, value);
}

int Export(CScript& s, CXDataArray& x) {
    const int n = TableArg(s, 4);
    if (n < 0) return 1;
    std::string path;
    if (scrcmd::FileArg(s, 3, path, FileOp::kWrite) != 0) return 1;
    return scrcmd::SetVarInt(s, 2, x.Export(n, path.c_str()));
}

// Each form with the tokens it needs, command and word included.
struct Form {
    const char* word;
    int tokens;
    int (*run)(CScript&, CXDataArray&);
};

const Form kForms[] = {
    {"clear", 3, Clear},   {"delete", 4, Delete}, {"insert", 5, Insert},
    {"search", 6, Search}, {"export", 5, Export},
};

int Xdata(CScript& s) {
    if (s.CheckArgs(2)) return 1;
    const TermContext* context = s.GetHost().Context();
    for (const Form& form : kForms) {
        if (!SameWord(s.TokenText(1), form.word)) continue;
        // The form functions read their tokens without a test of their own and rely on this count.
        if (s.CheckArgs(form.tokens)) return 1;
        if (context == nullptr || context->xdata == nullptr)
            return s.Error("XDATA: no extra-data store");
        return form.run(s, *context->xdata);
    }
    return 1;
}

CScriptCommand xdataCommands[] = {
    {"XDATA", &Xdata},
};

} // namespace

void RegisterXdataCommands() {
    CScript::AddCommands(xdataCommands, std::size(xdataCommands));
}
