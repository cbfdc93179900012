/*
 * Decodes reader texts into badge records and supplies the record callbacks of the badge list kept
 * by CFileDataArray. Decode takes the direction from the first character, then uses DecodeFormat
 * when a FORMAT is set and DecodeFixed otherwise; failures end in Refuse. CheckSettings bounds the
 * settings at construction, and the later copies and indexing rely on those bounds. Compare,
 * DiskKey, MemToDisk and DiskToMem work on the same LEN code bytes and must stay in step, or the
 * order of the list and its file would disagree.
 */
#include "core/badges.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "vireo/core/config.h"
#include "vireo/core/sem.h"

namespace {

constexpr size_t kLen = BadgeRecord::kCodeMax;
// The disk record uses the struct's own offsets, version at 60 and fields at 61, so moving or
// resizing a member of BadgeRecord changes the file layout as well.
constexpr size_t kDiskVersion = offsetof(BadgeRecord, version);
constexpr size_t kDiskFields = offsetof(BadgeRecord, fields);

char Upper(char c) {
    // toupper is undefined for negative values other than EOF, so a char above 127 has to pass
    // through unsigned char.
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

bool SameTextIgnoringCase(const std::string& a, const char* b) {
    const size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (Upper(a[i]) != Upper(b[i])) return false;
    return true;
}

// Copies at most size - 1 characters of text and terminates them.
void CopyText(char* dest, size_t size, const char* text) {
    const size_t n = strnlen(text, size - 1);
    std::memcpy(dest, text, n);
    dest[n] = '\0';
}

// Appends c when the field has room for it; a format with more letters than the field
// holds drops the extra characters.
void Push(char* field, size_t max, char c) {
    // Needs a terminated field, which the memset in Decode provides. max leaves out the
    // terminator: with n < max, index n + 1 is still inside an array of max + 1 characters.
    const size_t n = std::strlen(field);
    if (n < max) {
        field[n] = c;
        field[n + 1] = '\0';
    }
}

} // namespace

void ApplyBadgeFormat(BadgeSettings& s) {
    // Cut before counting, so that letters dropped here do not add to the lengths.
    if (s.format.size() > BadgeSettings::kFormatMax) s.format.resize(BadgeSettings::kFormatMax);
    if (s.format.empty()) return;
    // Counting restarts from zero, so LEN and ILEN of the configuration are lost once a format
    // exists, while VERSIONE survives a format without 'P'. "IINNNNP" gives ilen 2, len 4 and
    // versione 6.
    s.len = 0;
    s.ilen = 0;
    for (size_t i = 0; i < s.format.size(); ++i) {
        const char f = s.format[i];
        if (f == 'A' || f == 'M' || f == 'N') ++s.len;
        if (f == 'I') ++s.ilen;
        if (f == 'P') s.versione = static_cast<int>(i);
    }
}

BadgeSettings BadgeSettingsFromConfig(CConfigFile& config) {
    BadgeSettings s;
    s.start = config.GetInt("BADGE", "START");
    s.len = config.GetInt("BADGE", "LEN");
    s.istart = config.GetInt("BADGE", "ISTART");
    s.ilen = config.GetInt("BADGE", "ILEN");
    s.versione = config.GetInt("BADGE", "VERSIONE");
    s.listLen = config.GetInt("BADGE", "LISTLEN");
    s.format = config.GetString("BADGE", "FORMAT");
    s.plantCode = config.GetString("BADGE", "IMPIANTO");
    if (s.plantCode.size() > BadgeSettings::kPlantCodeMax)
        s.plantCode.resize(BadgeSettings::kPlantCodeMax);
    s.file = config.GetString("BADGE", "FILE");
    const std::string entrata = config.GetString("BADGE", "ENTRATA");
    s.entry = entrata.empty() ? '\0' : entrata[0];
    // The exit character is derived, not configured: ENTRATA '<' makes '>' the exit. With ENTRATA
    // empty, entry is '\0', which no non-empty text starts with, so '>' reads as an exit and '<'
    // is refused.
    s.exit = s.entry == '>' ? '<' : '>';
    ApplyBadgeFormat(s);
    return s;
}

CBadges::CBadges(const BadgeSettings& settings)
    : CFileDataArray(settings.file.c_str(), kRecordSize), settings_(settings) {
    SetClass("CBadges");
    // Must run before PackIndex, so that the key size is taken from the clamped length, the one
    // DiskKey copies.
    CheckSettings();
    // A site's list may hold a million badges: the index keeps only type and code.
    PackIndex(1 + settings_.len);
}

CBadges::~CBadges() {
    // Called here because virtual calls made from the base destructor would no longer reach this
    // class's FreeObject.
    ReleaseAll();
}

// The decoder and the disk form index the record's fields with these values, so none may
// point outside them whatever the configuration says.
void CBadges::CheckSettings() {
    BadgeSettings& s = settings_;
    const auto clamp = [this](int& value, int low, int high, const char* key) {
        const int cut = std::clamp(value, low, high);
        if (cut != value)
            LogWarning("BADGE:%s %d out of range %d..%d, %d used", key, value, low, high, cut);
        value = cut;
    };
    // Text positions beyond any badge text only make every badge short; the bound keeps the
    // arithmetic on them far from overflow.
    constexpr int kPositionMax = 1024;
    clamp(s.start, 0, kPositionMax, "START");
    clamp(s.istart, 0, kPositionMax, "ISTART");
    clamp(s.versione, -1, kPositionMax, "VERSIONE");
    clamp(s.len, 0, static_cast<int>(BadgeRecord::kCodeMax), "LEN");
    clamp(s.ilen, 0, static_cast<int>(BadgeRecord::kPlantMax), "ILEN");
    // Follows the clamp of len, so the value taken over is already within 0..41.
    if (s.listLen <= 0) s.listLen = s.len;
    clamp(s.listLen, 0, static_cast<int>(BadgeRecord::kCodeMax), "LISTLEN");
    if (s.listLen != s.len)
        LogWarning("BADGE:LISTLEN %d differs from the code length %d: host list records and "
                   "decoded badges compare on %d characters",
                   s.listLen, s.len, s.len);
    // Repeats the cut of ApplyBadgeFormat, since settings can reach the constructor without
    // passing through it.
    if (s.format.size() > BadgeSettings::kFormatMax) s.format.resize(BadgeSettings::kFormatMax);
}

// Changes the type alone: code, plant and version keep what was decoded up to the failure. The 1
// it returns is the decoder's own failure result.
int CBadges::Refuse(BadgeRecord& record) const {
    record.type = 'X';
    return 1;
}

int CBadges::Decode(const char* text, BadgeRecord& record) const {
    // Zeroing terminates the text fields in advance; Push measures them with strlen before
    // anything has been written.
    std::memset(&record, 0, sizeof record);
    record.version = '0';
    const size_t n = std::strlen(text);
    // An empty text has no direction, even when ENTRATA is empty.
    if (n > 0 && text[0] == settings_.entry) {
        record.type = 'E';
    } else if (n > 0 && text[0] == settings_.exit) {
        record.type = 'U';
    } else {
        LogInfo("Verso errato");
        // Keeps the unrecognised text as the code, without its first character and cut to 41. An
        // empty text is skipped because text + 1 would lie beyond its terminator.
        if (n > 0) CopyText(record.code, sizeof record.code, text + 1);
        return Refuse(record);
    }
    if (!settings_.format.empty()) return DecodeFormat(text, n, record);
    return DecodeFixed(text, n, record);
}

// The version digit is read at position VERSIONE with the direction as position 0, as the
// configured badges count it: LEN 3 and VERSIONE 4 take the 7 of ">9757".
int CBadges::DecodeFixed(const char* text, size_t n, BadgeRecord& record) const {
    const BadgeSettings& s = settings_;
    const long long length = static_cast<long long>(n);
    // Filled with zeros first, so a badge refused further down for its version, plant or code
    // still has a code of LEN characters.
    std::memset(record.code, '0', s.len);
    record.code[s.len] = '\0';
    if (s.versione != -1) {
        if (s.versione >= length) {
            LogInfo("Versione non presente");
            return Refuse(record);
        }
        record.version = text[s.versione];
        // A non-digit costs just the version, and decoding goes on with '0'; a text too short to
        // reach VERSIONE refuses the badge.
        if (!std::isdigit(static_cast<unsigned char>(record.version))) {
            LogNotice("Bad version at position %d (%02x)", s.versione,
                      static_cast<unsigned char>(record.version));
            record.version = '0';
        }
    }
    if (s.ilen != 0) {
        // The copy below ends at index istart + ilen because position 0 is the character after the
        // direction, so that index must be less than the text length.
        if (static_cast<long long>(s.istart) + s.ilen >= length) {
            LogInfo("Impianto non presente");
            return Refuse(record);
        }
        std::memcpy(record.plant, text + s.istart + 1, s.ilen);
        record.plant[s.ilen] = '\0';
    } else {
        // The same text as the default of plantCode in BadgeSettings.
        CopyText(record.plant, sizeof record.plant, "XXXXX");
    }
    // With START 0 and LEN 5, ">12345" has length 6 and passes, since 5 < 6, giving "12345";
    // ">1234" has length 5 and is refused.
    if (static_cast<long long>(s.start) + s.len >= length) {
        LogInfo("Badge non presente");
        return Refuse(record);
    }
    std::memcpy(record.code, text + s.start + 1, s.len);
    record.code[s.len] = '\0';
    return 0;
}

int CBadges::DecodeFormat(const char* text, size_t n, BadgeRecord& record) const {
    const std::string& format = settings_.format;
    // i is the position in the text and i - 1 the one in the format, which skips the direction.
    // Text and format must end together unless an 'S' stops the match: "NNA" takes ">12B" but
    // refuses ">12" and ">12B4", while "NNAS" takes ">12B4" with code "12B".
    for (size_t i = 1;; ++i) {
        const char f = i - 1 < format.size() ? format[i - 1] : '\0';
        // Tested before the end checks, so 'S' succeeds whether or not characters remain.
        if (f == 'S') return 0;
        if (i >= n && f == '\0') return 0;
        const int pos = static_cast<int>(i);
        if (i >= n || f == '\0') {
            LogInfo("Formato errato %s %d", format.c_str(), pos - 1);
            return Refuse(record);
        }
        const char c = text[i];
        switch (f) {
        case 'A':
            // Accepts upper-case letters only; digits that a reader sends as ':' to '?' must have
            // gone through MapHexDigits first.
            if (c < 'A' || c > 'F') {
                LogInfo("Bad alfabetic format '%s' pos %d", text, pos);
                return Refuse(record);
            }
            Push(record.code, kLen, c);
            break;
        case 'N':
            if (c < '0' || c > '9') {
                LogInfo("Bad numeric format '%s' pos %d", text, pos);
                return Refuse(record);
            }
            Push(record.code, kLen, c);
            break;
        case 'M':
            Push(record.code, kLen, c);
            break;
        case 'I':
            Push(record.plant, BadgeRecord::kPlantMax, c);
            break;
        case 'P':
            record.version = c;
            break;
        case 'X':
            break;
        default:
            // Other format characters are literals that the badge must carry at this position.
            if (c != f) {
                LogInfo("Formato errato %s %d", format.c_str(), pos - 1);
                return Refuse(record);
            }
        }
    }
}

void CBadges::MapHexDigits(char* text) {
    if (text[0] == '\0') return;
    // Starts at the second character because the direction '>' itself lies between ':' and '?' and
    // would become 'E'. ">12:?" turns into ">12AF".
    for (char* p = text + 1; *p != '\0'; ++p)
        if (*p >= ':' && *p <= '?') *p = static_cast<char>('A' + (*p - ':'));
}

BadgeRecord CBadges::MakeKey(char type, const char* code) {
    // The zeros matter because Compare runs over LEN bytes without stopping at a terminator: with
    // LEN 5, "12" is compared as "12" and three zero bytes.
    BadgeRecord key{};
    key.type = type;
    CopyText(key.code, sizeof key.code, code);
    return key;
}

const BadgeRecord* CBadges::FindWhite(const char* code) {
    const BadgeRecord key = MakeKey('W', code);
    return static_cast<const BadgeRecord*>(Find(&key));
}

const BadgeRecord* CBadges::FindBlack(const char* code) {
    const BadgeRecord key = MakeKey('B', code);
    return static_cast<const BadgeRecord*>(Find(&key));
}

int CBadges::CopyRecord(char type, const char* code, BadgeRecord& out) {
    const BadgeRecord key = MakeKey(type, code);
    return ReadRecord(&key, &out);
}

int CBadges::GetField(char type, const char* code, const char* label, std::string& value) {
    // TokenToMem stores types in upper case, so a lookup with 'w' would miss the record without
    // this.
    type = Upper(type);
    LogDebug("GetField Type %c Badge %s Field %s", type, code, label);
    BadgeRecord record;
    if (CopyRecord(type, code, record) != 0) {
        LogInfo("Badge %c%s Non trovato", type, code);
        return 1;
    }
    if (FindField(record, label, value) == 0) return 0;
    LogWarning("Campo %s non trovato in %c%s", label, type, code);
    return 1;
}

// Walks the label/value pairs; a pair counts only when both its parts end with a TAB.
int CBadges::FindField(const BadgeRecord& record, const char* label, std::string& value) const {
    const std::string_view fields(record.fields, strnlen(record.fields, sizeof record.fields));
    size_t pos = 0;
    while (true) {
        const size_t labelEnd = fields.find('\t', pos);
        if (labelEnd == std::string_view::npos) return 1;
        const size_t valueEnd = fields.find('\t', labelEnd + 1);
        if (valueEnd == std::string_view::npos) return 1;
        const std::string name(fields.substr(pos, labelEnd - pos));
        const std::string text(fields.substr(labelEnd + 1, valueEnd - labelEnd - 1));
        LogInfo("Label %s, Value %s", name.c_str(), text.c_str());
        if (SameTextIgnoringCase(name, label)) {
            value = text;
            return 0;
        }
        // Steps past the TAB that ends the value, so pos stands at the next label. In
        // "LEVEL\t3\tGATE\t2\t" the label "gate" is reached on the second round and yields "2".
        pos = valueEnd + 1;
    }
}

int CBadges::Compare(const void* a, const void* b) const {
    const BadgeRecord* x = static_cast<const BadgeRecord*>(a);
    const BadgeRecord* y = static_cast<const BadgeRecord*>(b);
    if (x->type != y->type)
        return static_cast<signed char>(x->type) - static_cast<signed char>(y->type);
    // Type and the first LEN bytes of the code form the whole key: with LEN 5, "123456" and
    // "123457" are the same record. Version and fields play no part.
    return std::memcmp(x->code, y->code, settings_.len);
}

// The type goes first with its sign bit flipped, so that the bytes order as Compare's signed
// type difference does; then the code's LEN bytes.
void CBadges::DiskKey(const void* disk, unsigned char* key) const {
    const char* d = static_cast<const char*>(disk);
    // A type of 0xFF, -1 when signed, becomes 0x7F and sorts before 'B' (0x42), which becomes
    // 0xC2. The key takes 1 + LEN bytes, the size given to PackIndex.
    key[0] = static_cast<unsigned char>(d[0]) ^ 0x80u;
    std::memcpy(key + 1, d + 1, settings_.len);
}

void CBadges::FreeObject(void* obj) {
    delete static_cast<BadgeRecord*>(obj);
}

void* CBadges::NewObject() {
    return new BadgeRecord{};
}

void CBadges::MemToDisk(const void* obj, void* disk) {
    const BadgeRecord* r = static_cast<const BadgeRecord*>(obj);
    char* d = static_cast<char*>(disk);
    d[0] = r->type;
    std::memcpy(d + 1, r->code, settings_.len);
    // At the largest LEN, 41, this is offset 42, the last byte of the code field, just before the
    // plant.
    d[settings_.len + 1] = '\0';
    d[kDiskVersion] = r->version;
    CopyText(d + kDiskFields, sizeof r->fields, r->fields);
}

// The plant code is not kept on disk and reads back empty.
void CBadges::DiskToMem(const void* disk, void* obj) {
    BadgeRecord* r = static_cast<BadgeRecord*>(obj);
    const char* d = static_cast<const char*>(disk);
    // Leaves the code terminated after the copy of LEN bytes, which brings no terminator along.
    std::memset(r, 0, sizeof *r);
    r->type = d[0];
    std::memcpy(r->code, d + 1, settings_.len);
    r->version = d[kDiskVersion];
    CopyText(r->fields, sizeof r->fields, d + kDiskFields);
}

int CBadges::TokenToMem(const CTokenString& tokens, void* obj) {
    BadgeRecord* r = static_cast<BadgeRecord*>(obj);
    std::memset(r, 0, sizeof *r);
    const int count = tokens.GetNumToken();
    // Token 0 is not read: type, code and version are tokens 1 to 3. A missing type becomes 'X'
    // and a missing version '0', so a short line still yields a record.
    r->type = count > 1 && tokens.Get(1)[0] != '\0' ? Upper(tokens.Get(1)[0]) : 'X';
    if (count > 2) CopyText(r->code, sizeof r->code, tokens.Get(2));
    r->version = count > 3 && tokens.Get(3)[0] != '\0' ? tokens.Get(3)[0] : '0';
    AppendFields(tokens, *r);
    LogInfo("TokenToMem: %c %s %s", r->type, r->code, r->fields);
    return 0;
}

// Tokens 4 and on, each followed by a TAB, as far as the field holds them whole. A TAB inside
// a token would split it into two fields and shift every later label and value, so it is
// stored as a space.
void CBadges::AppendFields(const CTokenString& tokens, BadgeRecord& r) const {
    size_t used = 0;
    for (int i = 4; i < tokens.GetNumToken(); ++i) {
        const char* token = tokens.Get(i);
        const size_t n = std::strlen(token);
        // The extra 1 is the TAB. The limit of 255 leaves the last byte of the field at the zero
        // set by TokenToMem. Tokens already stored stay; a label left without its value is not
        // matched by FindField, which needs both TABs.
        if (used + n + 1 > BadgeRecord::kFieldsMax) {
            LogError("Campi badge %s troppo lunghi max %d", r.code,
                     static_cast<int>(sizeof r.fields));
            return;
        }
        for (size_t k = 0; k < n; ++k)
            r.fields[used + k] = token[k] == '\t' ? ' ' : token[k];
        used += n;
        r.fields[used++] = '\t';
    }
}

int CBadges::OnLoad(int n) {
    // Calling an empty std::function throws, and the callback is unset until SetLoadProgress is
    // used.
    if (progress_) progress_(n);
    return 0;
}
