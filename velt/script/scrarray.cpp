/*
 * Keeps the text arrays that scripts share and runs the ARRAY and MSG statements on them. Names
 * are folded to upper case in one list, whose lock guards the map and the element total; each
 * array has its own lock for its texts. Commands hold an array by shared pointer, so it survives
 * being replaced or cleared while in use. MSG looks for its table in the same list and loads it
 * from a language file when it is not there.
 */
#include "script/scrarray.h"

#include <cstdio>
#include <utility>

#include "core/vars.h"
#include "script/scrcmdint.h"
#include "vireo/core/string.h"
#include "vireo/platform/plfile.h"

namespace pl = vireo::platform;

bool CScriptArrays::Array::Get(int index, std::string& value) const {
    std::lock_guard<std::mutex> guard(lock_);
    // The number of elements does not change once the array is in the list, so callers may ask
    // Size without the lock.
    if (index < 0 || index >= Size()) return false;
    const auto& e = elements_[static_cast<size_t>(index)];
    value = e ? *e : std::string();
    return true;
}

bool CScriptArrays::Array::Put(int index, std::string_view text) {
    std::lock_guard<std::mutex> guard(lock_);
    if (index < 0 || index >= Size()) return false;
    elements_[static_cast<size_t>(index)] = std::string(text);
    return true;
}

int CScriptArrays::Array::Length(int index) const {
    std::lock_guard<std::mutex> guard(lock_);
    if (index < 0 || index >= Size()) return -1;
    const auto& e = elements_[static_cast<size_t>(index)];
    return e ? static_cast<int>(e->size()) : 0;
}

std::optional<std::string> CScriptArrays::Array::Element(int index) const {
    std::lock_guard<std::mutex> guard(lock_);
    if (index < 0 || index >= Size()) return std::nullopt;
    return elements_[static_cast<size_t>(index)];
}

CScriptArrays& CScriptArrays::Instance() {
    static CScriptArrays arrays;
    return arrays;
}

std::string CScriptArrays::Fold(std::string_view name) {
    std::string folded(name);
    // ASCII letters only, whatever the locale: msg_best and MSG_BEST are one key, while accented
    // letters stay as they are.
    for (char& c : folded)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return folded;
}

std::shared_ptr<CScriptArrays::Array> CScriptArrays::Create(std::string_view name, int size) {
    if (size < 0 || size > kMaxSize) return nullptr;
    return Create(name, std::vector<std::optional<std::string>>(static_cast<size_t>(size)));
}

std::shared_ptr<CScriptArrays::Array>
CScriptArrays::Create(std::string_view name, std::vector<std::optional<std::string>> elements) {
    if (elements.size() > static_cast<size_t>(kMaxSize)) return nullptr;
    // Filled before it enters the list, so no other thread can see it half built and its own lock
    // is not needed.
    auto array = std::make_shared<Array>(0);
    array->elements_ = std::move(elements);
    std::lock_guard<std::mutex> guard(lock_);
    std::string key = Fold(name);
    auto found = arrays_.find(key);
    const size_t replaced = found == arrays_.end() ? 0 : found->second->elements_.size();
    // A replaced name needs no new place, so the limit on arrays does not apply to it.
    if (found == arrays_.end() && arrays_.size() >= kMaxArrays) return nullptr;
    // With 1000 elements in all, replacing an array of 200 by one of 500 gives 1300. The old array
    // leaves the count even while a command still holds it.
    const size_t total = elements_ - replaced + array->elements_.size();
    if (total > kMaxElements) return nullptr;
    elements_ = total;
    arrays_[std::move(key)] = array;
    return array;
}

std::shared_ptr<CScriptArrays::Array> CScriptArrays::Find(std::string_view name) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = arrays_.find(Fold(name));
    return found == arrays_.end() ? nullptr : found->second;
}

void CScriptArrays::Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    arrays_.clear();
    elements_ = 0;
}

namespace scrarray {

namespace {

// Largest message file read: a table is a few kilobytes.
constexpr int64_t kMaxTableBytes = 1 << 20;
constexpr const char* kDefaultTable = "bestmsg";
constexpr int kDefaultCountry = 39;
constexpr int kFallbackCountries[] = {39, 1};

std::string Upper(std::string_view text) {
    std::string s(text);
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// The whole file at path, up to kMaxTableBytes; false when it does not open.
bool ReadSmallFile(const std::string& path, std::string& text) {
    pl::OsFile file;
    if (file.Open(path.c_str(), pl::OsFile::kRead) != 0) return false;
    char buffer[4096];
    text.clear();
    long n;
    // The limit is tested before each read, so the text may pass it by up to 4095 bytes. A read
    // error ends the loop like the end of the file, and what was read is used.
    while (static_cast<int64_t>(text.size()) < kMaxTableBytes &&
           (n = file.Read(buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    return true;
}

// Loads table from the first of its language files that opens: the configured country, then
// 39, then 1. 1 (after a warning) when a file name is refused.
int LoadTable(CScript& s, const std::string& table) {
    int country = kDefaultCountry;
    std::string value;
    if (s.GetHost().GetConfig("CONFIG", "COUNTRY", value) == CScriptHost::Config::kFound)
        country = TextToInt(value.c_str());
    // With country 39 and table bestmsg this tries bestmsg.039 twice, then bestmsg.001.
    const int tries[] = {country, kFallbackCountries[0], kFallbackCountries[1]};
    std::vector<std::optional<std::string>> elements;
    for (int code : tries) {
        char name[160];
        snprintf(name, sizeof name, "%.140s.%03d", table.c_str(), code);
        const FileVerdict verdict =
            s.GetHost().Files().Check({FileCaller::kTerminal}, FileOp::kRead, name);
        // A refusal ends the load; only a file that does not open leads on to the next.
        if (!verdict.Allowed())
            return s.Error("File name %s refused: %s", name, verdict.Reason());
        std::string text;
        if (!ReadSmallFile(name, text)) continue;
        s.LogNotice("Load array %s as %s", table.c_str(), name);
        elements = ParseMessages(text);
        if (!CScriptArrays::Instance().Create("msg_" + table, std::move(elements)))
            return s.Error("Too many arrays");
        return 0;
    }
    s.LogNotice("Array %s not found, creating empty", table.c_str());
    // The empty array keeps later calls from trying the files again; any index into it is out of
    // bound.
    if (!CScriptArrays::Instance().Create("msg_" + table, 0)) return s.Error("Too many arrays");
    return 0;
}

int OutOfBound(CScript& s, int index) {
    return s.Error("Index %d of array out of bound", index);
}

} // namespace

std::vector<std::optional<std::string>> ParseMessages(std::string_view text) {
    std::vector<std::optional<std::string>> elements;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        size_t digits = 0;
        long number = 0;
        while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') {
            // Stops growing once past kMaxMessage, so a long run of digits cannot overflow:
            // 99999999 stays at 99999 and the line is skipped.
            if (number <= kMaxMessage) number = number * 10 + (line[digits] - '0');
            ++digits;
        }
        if (digits == 0 || number > kMaxMessage) continue;
        if (elements.size() <= static_cast<size_t>(number))
            elements.resize(static_cast<size_t>(number) + 1);
        // The line "12Door open" fills element 12 with "Door open" and leaves lower numbers not
        // yet given empty. A bare "12" stores an empty text, which is not the same as no element.
        elements[static_cast<size_t>(number)] = std::string(line.substr(digits));
    }
    return elements;
}

int Array(CScript& s) {
    const std::string op = Upper(s.TokenText(1));
    const std::string& name = s.TokenText(2);
    if (name.empty()) return s.Error("ARRAY %s without a name", op.c_str());
    CScriptArrays& arrays = CScriptArrays::Instance();
    if (op == "DIM") {
        const int size = s.GetIntArg(3, 0);
        if (size < 0 || size > CScriptArrays::kMaxSize)
            return s.Error("Size %d of array %s refused", size, name.c_str());
        if (!arrays.Create(name, size)) return s.Error("Too many arrays");
        s.LogInfo("Created array %s size %d", name.c_str(), size);
        return 0;
    }
    // The pointer keeps this array alive if another script replaces the name meanwhile; a PUT then
    // changes only the old one.
    const auto array = arrays.Find(name);
    if (!array) return s.Error("The array %s don't exist", name.c_str());
    const int index = s.GetIntArg(3, 0);
    if (index < 0 || index >= array->Size()) return OutOfBound(s, index);
    if (op == "GET") {
        std::string value;
        if (!array->Get(index, value)) return OutOfBound(s, index);
        return scrcmd::SetVar(s, 4, value);
    }
    if (op == "PUT") return array->Put(index, s.TokenText(4)) ? 0 : OutOfBound(s, index);
    if (op == "LEN") {
        const int length = array->Length(index);
        return length < 0 ? OutOfBound(s, index) : scrcmd::SetVarInt(s, 4, length);
    }
    return s.Error("Operation %s on array %s unknown", s.GetToken(1), name.c_str());
}

int Msg(CScript& s) {
    const std::string table = s.GetNumToken() > 3 ? s.TokenText(3) : kDefaultTable;
    const int index = s.GetIntArg(2, 0);
    // An array a script made under this name counts as the table, and no file is read.
    auto array = CScriptArrays::Instance().Find("msg_" + table);
    if (!array) {
        if (LoadTable(s, table) != 0) return 1;
        // LoadTable returns only a status, so the array is looked up again; it can be gone if the
        // list was cleared in between.
        array = CScriptArrays::Instance().Find("msg_" + table);
        if (!array) return 1;
    }
    if (index < 0 || index >= array->Size())
        return s.Error("Msg %d of %s out of bound", index, table.c_str());
    // Element, unlike Get, tells an unset number from an empty text; the unset one returns 1 with
    // no message from here.
    const auto message = array->Element(index);
    if (!message) return 1;
    return scrcmd::SetVar(s, 1, *message);
}

} // namespace scrarray
