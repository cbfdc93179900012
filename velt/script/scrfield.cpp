/*
 * Builds a form from fields the script declares, then runs it. A declaring handler checks its
 * arguments and appends a field object to the script's list; GetField later takes that list over,
 * draws the fields and gives the keypad to one after another under a single shared timer. Keys
 * arrive through NextKey, which GetCh and the paging loop of DispFile also use. A field's result
 * lives in its script variable, which is written during editing rather than at the end, so leaving
 * with ESC does not bring the old value back.
 */
#include "script/scrfield.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <utility>

#include "core/thgroup.h"
#include "core/vars.h"
#include "script/scrcmdint.h"
#include "script/scrtext.h"
#include "vireo/core/socket.h"
#include "vireo/core/string.h"
#include "vireo/platform/pltime.h"

namespace scrfield {

namespace {

// Fields one script may declare before its GETFIELD.
constexpr size_t kMaxFields = 64;
constexpr int kMinutesPerDay = 24 * 60;
constexpr const char* kDefaultTextFile = "nonce.txt";

// Token i is a number (an optional sign, then a digit).
bool IsNumber(const std::string& text) {
    // Index 1 skips a sign, so "-5" and "12ab" pass, while "+" alone and an empty text do not.
    size_t i = text.empty() || (text[0] != '-' && text[0] != '+') ? 0 : 1;
    return i < text.size() && text[i] >= '0' && text[i] <= '9';
}

// The starting value is the largest the type holds, so taking the minimum with it changes nothing
// until SetMaxWaitMs is called.
std::atomic<uint32_t> maxWaitMs{UINT32_MAX};

uint32_t Capped(int ms) {
    // A negative time becomes 0 before the cast; otherwise -1 would turn into a wait of about 49
    // days.
    return std::min(static_cast<uint32_t>(std::max(ms, 0)), maxWaitMs.load());
}

// Token i as a time-out in ms; the default when it is not a number.
uint32_t TimeoutArg(const CScript& s, int i) {
    const std::string& text = s.TokenText(i);
    return Capped(IsNumber(text) ? TextToInt(text.c_str()) : kDefaultTimeoutMs);
}

std::string FirstToken(const std::string& item) {
    // A blank line has no token and gives an empty string, which then becomes the value of the
    // variable.
    const CTokenString tokens(item);
    return tokens.GetNumToken() > 0 ? tokens.Get(0) : std::string();
}

// text cut or padded with spaces to exactly width characters.
std::string Fit(std::string text, int width) {
    text.resize(static_cast<size_t>(std::max(width, 0)), ' ');
    return text;
}

// Reverse is called a second time so that text drawn afterwards has its former look.
void ReversedText(CGraphics& g, int x, int y, const std::string& text) {
    g.Reverse();
    g.TextOut(x, y, text.c_str());
    g.Reverse();
}

// Adds a field to the script's list, with the display's current text attributes.
template <typename Field, typename... Args>
int Declare(CScript& s, CGraphics& g, Args&&... args) {
    auto& fields = s.Fields();
    // The list is checked before anything is added, so a refused declaration leaves the earlier
    // fields in place for GETFIELD.
    if (fields.size() >= kMaxFields) return s.Error("More than %zu fields", kMaxFields);
    const std::string& variable = s.TokenText(3);
    if (variable.empty()) return s.Error("No variable name");
    if (variable.size() >= static_cast<size_t>(CBase::kNameSize))
        return s.Error("Field variable %s too long", variable.c_str());
    // Tokens 1 and 2 are the position and token 3 the variable. The display state is taken now, so
    // a later change of text attributes does not alter this field.
    fields.push_back(std::make_shared<Field>(s.GetIntArg(1, 0), s.GetIntArg(2, 0), variable,
                                             g.GetState(), std::forward<Args>(args)...));
    return 0;
}

} // namespace

// The cap is read when a command sets up its timer, so a new value does not shorten a wait already
// under way.
void SetMaxWaitMs(uint32_t ms) {
    maxWaitMs = ms;
}

// The queue is looked at before the timer, so a key already waiting is returned even when no time
// is left. A key code of 0 counts as no key, and a shutdown request ends the wait just as a
// time-out does.
int NextKey(CGraphics& g, const CTimer& timer) {
    for (;;) {
        if (g.KeyAvailable()) {
            const int key = g.TakeKey();
            if (key != 0) return key;
        }
        if (timer.Expired() || IsShutdownRequested()) return kTimeout;
        // Sleeps no longer than the time left, so a wait with 30 ms remaining is not stretched to
        // a full poll of 100. The lower bound of 1 keeps the loop from spinning when the remainder
        // is 0.
        vireo::platform::SleepMs(std::clamp<uint32_t>(timer.Remaining(), 1, kPollMs));
    }
}

} // namespace scrfield

using namespace scrfield;

CScriptField::CScriptField(int x, int y, std::string variable, const CTextState& state)
    : x_(x), y_(y), variable_(std::move(variable)), state_(state) {}

// Paint may change the attributes freely: the display's own state is saved first and put back
// afterwards, so fields do not affect each other or later output.
void CScriptField::Draw(CGraphics& g, bool editing) {
    const CTextState saved = g.GetState();
    g.RestoreState(state_);
    Paint(g, editing);
    g.RestoreState(saved);
}

std::string CScriptField::Value() const {
    std::string value;
    gVars->Get(variable_, value);
    return value;
}

void CScriptField::SetValue(const std::string& value) const {
    gVars->Set(variable_, value);
}

// Normalises the variable at declaration, so it holds a usable number even if the field is never
// edited. With 4 digits, a missing variable becomes "0000" and "12" becomes "0012". The name test
// reads the member variable_, because the parameter has been moved from by then.
CScriptFieldNum::CScriptFieldNum(int x, int y, std::string variable, const CTextState& state,
                                 int digits)
    : CScriptField(x, y, std::move(variable), state), digits_(digits),
      plus_(CVars::Fold(variable_) == "_PIN") {
    SetClass("CScriptFieldNum");
    std::string value;
    if (!gVars->Get(variable_, value)) value.assign(static_cast<size_t>(digits_), '0');
    // A _PIN value made of digits and plus signs that fills the field is kept as it stands, since
    // formatting it as a number could not keep a plus.
    const bool typed = plus_ && value.size() >= static_cast<size_t>(digits_) &&
                       value.find_first_not_of("0123456789+") == std::string::npos;
    if (!typed) {
        char text[32];
        snprintf(text, sizeof text, "%0*d", digits_, TextToInt(value.c_str()));
        value = text;
    }
    SetValue(value);
}

void CScriptFieldNum::Paint(CGraphics& g, bool editing) {
    // Outside its edit a field shows its variable as it stands, so a form drawn before the
    // cursor reaches a field (or left before it does) still shows that field's value.
    if (!editing) LoadText();
    g.TextOut(x_, y_, text_.c_str());
    if (editing && cursor_ < static_cast<int>(text_.size()))
        ReversedText(g, x_ + cursor_ * g.GetCharWidth(), y_, text_.substr(cursor_, 1));
}

// Edit indexes text_ by a cursor below digits_, so a shorter value has to be padded before editing
// starts.
void CScriptFieldNum::LoadText() {
    text_ = Value();
    if (text_.size() < static_cast<size_t>(digits_)) ZeroPadLeft(text_, digits_);
}

int CScriptFieldNum::Edit(CGraphics& g, const CTimer& timer) {
    // Only the first digits characters are edited; a longer value keeps the rest.
    LoadText();
    // LoadText has to come before this first drawing, because Paint does not reload the text while
    // editing.
    cursor_ = 0;
    Draw(g, true);
    for (;;) {
        const int key = NextKey(g, timer);
        char& digit = text_[static_cast<size_t>(cursor_)];
        // A character that is not a digit counts as 0, so UP on a '+' gives '1' and DOWN gives
        // '9'.
        const int value = digit >= '0' && digit <= '9' ? digit - '0' : 0;
        switch (key) {
        case kTimeout:
        case kEnter:
        case kEsc:
        case kTab: return key;
        // LEFT on the first digit wraps to the last one, whereas RIGHT past the last digit leaves
        // the field, so that GetField can go on to the next.
        case kLeft: cursor_ = cursor_ == 0 ? digits_ - 1 : cursor_ - 1; break;
        case kRight:
            if (++cursor_ >= digits_) return key;
            break;
        case kUp: digit = static_cast<char>('0' + (value + 1) % 10); break;
        // Adding 9 modulo 10 steps down without going negative: 0 becomes 9 and 5 becomes 4.
        case kDown: digit = static_cast<char>('0' + (value + 9) % 10); break;
        default:
            if (!((key >= '0' && key <= '9') || (key == kPlus && plus_))) continue;
            digit = static_cast<char>(key);
            // Stored here as well as below the switch, because typing the last digit returns
            // before reaching that point.
            SetValue(text_);
            if (++cursor_ >= digits_) return key;
            break;
        }
        SetValue(text_);
        Draw(g, true);
    }
}

CScriptFieldTime::CScriptFieldTime(int x, int y, std::string variable, const CTextState& state,
                                   int step)
    : CScriptField(x, y, std::move(variable), state), step_(step) {
    SetClass("CScriptFieldTime");
}

// Both parts are read separately, and one that cannot be parsed counts as 0. "2350" moved by 20 is
// 1430 + 20 = 1450, which wraps to 10 and gives "0010".
std::string CScriptFieldTime::Move(const std::string& hhmm, int minutes) {
    int32_t hours = 0, mins = 0;
    if (ParseDecimal(hhmm, 0, 2, hours) != 0) hours = 0;
    if (ParseDecimal(hhmm, 2, 2, mins) != 0) mins = 0;
    int total = (hours * 60 + mins + minutes % kMinutesPerDay) % kMinutesPerDay;
    // The remainder of a negative number is negative in C++: "0010" moved by -20 gives -10, and
    // adding 1440 makes it 1430, that is "2350".
    if (total < 0) total += kMinutesPerDay;
    char text[8];
    snprintf(text, sizeof text, "%02d%02d", total / 60, total % 60);
    return text;
}

void CScriptFieldTime::Paint(CGraphics& g, bool editing) {
    std::string value;
    if (!gVars->Get(variable_, value)) value = "0000";
    char text[16];
    // The precision cuts each part to two characters and the width pads a short one, so "0830"
    // shows as "08:30". The size test keeps the second pointer inside a value shorter than two
    // characters.
    snprintf(text, sizeof text, "%2.2s:%2.2s", value.c_str(),
             value.size() > 2 ? value.c_str() + 2 : "");
    if (editing)
        ReversedText(g, x_, y_, text);
    else
        g.TextOut(x_, y_, text);
}

// Keeps no working copy: the variable is read again for each step key. A missing variable is
// treated as "0000" but is not created until such a key is pressed.
int CScriptFieldTime::Edit(CGraphics& g, const CTimer& timer) {
    Draw(g, true);
    for (;;) {
        const int key = NextKey(g, timer);
        int minutes;
        switch (key) {
        case kTimeout:
        case kEnter:
        case kEsc:
        case kTab: return key;
        case kUp:
        // LEFT acts as UP and adds the step, RIGHT acts as DOWN and subtracts it; there is no
        // cursor to move, as the whole time is shown reversed.
        case kLeft: minutes = step_; break;
        case kDown:
        case kRight: minutes = -step_; break;
        default: continue;
        }
        std::string value;
        if (!gVars->Get(variable_, value)) value = "0000";
        SetValue(Move(value, minutes));
        Draw(g, true);
    }
}

CScriptFieldItem::CScriptFieldItem(int x, int y, std::string variable, const CTextState& state,
                                   std::vector<std::string> items, int rows)
    : CScriptField(x, y, std::move(variable), state), items_(std::move(items)), rows_(rows) {
    SetClass("SCriptFieldItem");
    // Declaring the field already sets its variable to the first item, replacing any earlier
    // value. An empty list leaves the variable alone.
    if (!items_.empty()) Select(0);
}

// Needs a valid index, so callers wrap it first. The visible window moves just far enough to
// include the selection: with 3 rows starting at item 0, selecting item 3 makes first_ 3 - 3 + 1 =
// 1.
void CScriptFieldItem::Select(int index) {
    selected_ = index;
    if (selected_ < first_) first_ = selected_;
    if (selected_ >= first_ + rows_) first_ = selected_ - rows_ + 1;
    SetValue(FirstToken(items_[static_cast<size_t>(selected_)]));
}

// The editing flag is ignored: the chosen item is shown reversed at all times, so the choice stays
// visible after the cursor has left the field.
void CScriptFieldItem::Paint(CGraphics& g, bool) {
    const int n = static_cast<int>(items_.size());
    for (int row = 0; row < rows_ && first_ + row < n; ++row) {
        const int i = first_ + row;
        const int y = y_ + row * g.GetCharHeight();
        if (i == selected_)
            ReversedText(g, x_, y, items_[static_cast<size_t>(i)]);
        else
            g.TextOut(x_, y, items_[static_cast<size_t>(i)].c_str());
    }
}

int CScriptFieldItem::Edit(CGraphics& g, const CTimer& timer) {
    // Select needs at least one item, so an empty list must return before the key loop.
    if (items_.empty()) return kTab;
    const int n = static_cast<int>(items_.size());
    Draw(g, true);
    for (;;) {
        const int key = NextKey(g, timer);
        switch (key) {
        case kTimeout:
        case kEnter:
        case kEsc:
        case kTab: return key;
        case kDown:
        case kRight: Select(selected_ + 1 < n ? selected_ + 1 : 0); break;
        case kUp:
        case kLeft: Select(selected_ > 0 ? selected_ - 1 : n - 1); break;
        default: continue;
        }
        Draw(g, true);
    }
}

namespace scrfield {

int NumField(CScript& s) {
    CGraphics* g = scrcmd::Display(s);
    if (g == nullptr) return 1;
    const int digits = s.GetIntArg(4, 0);
    // Nine digits is the most that an int can hold for every combination, and the constructor
    // formats the value as an int.
    if (digits < 1 || digits > CScriptFieldNum::kMaxDigits)
        return s.Error("NUMFIELD of %d digits refused", digits);
    return Declare<CScriptFieldNum>(s, *g, digits);
}

int TimeField(CScript& s) {
    CGraphics* g = scrcmd::Display(s);
    if (g == nullptr) return 1;
    const int step = s.GetIntArg(4, 0);
    if (step < 0 || step > kMinutesPerDay) return s.Error("TIMEFIELD step %d refused", step);
    return Declare<CScriptFieldTime>(s, *g, step);
}

int ItemField(CScript& s) {
    CGraphics* g = scrcmd::Display(s);
    if (g == nullptr) return 1;
    std::string path;
    if (scrcmd::FileArg(s, 4, path)) return 1;
    const int rows = s.GetIntArg(5, 1);
    if (rows < 1 || rows > CScriptFieldItem::kMaxRows)
        return s.Error("ITEMFIELD of %d rows refused", rows);
    CTextFile list;
    // A file that cannot be loaded is reported, but the field is still declared with whatever
    // lines the list has. With no lines it is not editable, and GetField passes over it.
    if (list.Load(path) != 0) s.SysError(path.c_str());
    std::vector<std::string> items = list.Lines();
    return Declare<CScriptFieldItem>(s, *g, std::move(items), rows);
}

int GetField(CScript& s) {
    // The declarations are used up here, even when an error follows, so the next GETFIELD needs
    // new ones. The clear is needed because a moved-from vector has no guaranteed content.
    auto fields = std::move(s.Fields());
    s.Fields().clear();
    if (fields.empty()) return s.Error("getfield without numfield or itemfield");
    CGraphics* g = scrcmd::Display(s);
    if (g == nullptr) return 1;
    CTimer timer(TimeoutArg(s, 1));
    timer.Start();
    for (auto& field : fields)
        field->Draw(*g, false);
    // Stays 1 unless ENTER ends the form, so running out of time reads the same as ESC in the
    // script's result variable.
    int result = 1;
    size_t idle = 0;
    for (size_t i = 0; !timer.Expired(); i = (i + 1) % fields.size()) {
        CScriptField& field = *fields[i];
        if (!field.Editable()) {
            // No field takes keys: only ENTER or ESC ends the exchange.
            if (++idle < fields.size()) continue;
            const int key = NextKey(*g, timer);
            if (key == kEnter || key == kEsc || key == kTimeout) {
                result = key == kEnter ? 0 : 1;
                break;
            }
            continue;
        }
        idle = 0;
        const int key = field.Edit(*g, timer);
        // Repaints without the editing look, which removes the reversed cursor and shows the
        // variable's current value.
        field.Draw(*g, false);
        if (key == kEnter || key == kEsc) {
            result = key == kEnter ? 0 : 1;
            break;
        }
    }
    scrcmd::SetVarInt(s, 2, result);
    return 0;
}

int GetCh(CScript& s) {
    // Sets the variable to 0 first, which both checks that the statement names one and leaves 0 as
    // the answer when no key comes.
    if (scrcmd::SetVarInt(s, 1, 0)) return 1;
    CGraphics* g = scrcmd::Display(s);
    if (g == nullptr) return 1;
    CTimer timer(TimeoutArg(s, 2));
    timer.Start();
    const int key = NextKey(*g, timer);
    return key == kTimeout ? 0 : scrcmd::SetVarInt(s, 1, key);
}

int KeySend(CScript& s) {
    CGraphics* g = scrcmd::Display(s);
    if (g == nullptr) return 1;
    // Nothing is pushed between two tokens, so a space meant as a key has to be part of a token.
    for (int i = 1; i < s.GetNumToken(); ++i) {
        s.LogInfo("KeySend = '%s'", s.GetToken(i));
        for (char c : Unescape(s.TokenText(i)))
            g->PushKey(static_cast<signed char>(c));
    }
    return 0;
}

int DispFile(CScript& s) {
    CGraphics* g = scrcmd::Display(s);
    if (g == nullptr) return 1;
    const int x = s.GetIntArg(2, 0), y = s.GetIntArg(3, 0);
    int width = s.GetIntArg(4, 0), height = s.GetIntArg(5, 0);
    const int64_t right = static_cast<int64_t>(g->GetWidth()) - x;
    const int64_t bottom = static_cast<int64_t>(g->GetHeight()) - y;
    // A width that is missing, not positive or too large becomes the rest of the display: at x 20
    // on a display 320 wide, both 0 and 400 become 300. The height below follows the same rule.
    if (width <= 0 || width > right) width = static_cast<int>(std::max<int64_t>(right, 0));
    if (height <= 0 || height > bottom) height = static_cast<int>(std::max<int64_t>(bottom, 0));
    std::string path;
    if (s.GetNumToken() > 6) {
        if (scrcmd::FileArg(s, 6, path)) return 1;
    } else {
        // The built-in name does not pass through FileArg, so the file rule is asked here
        // directly.
        const FileVerdict verdict =
            s.GetHost().Files().Check({FileCaller::kTerminal}, FileOp::kRead, kDefaultTextFile);
        if (!verdict.Allowed()) return s.Error("File name %s refused", kDefaultTextFile);
        path = kDefaultTextFile;
    }
    const std::string options = s.TokenText(8);
    CTextFile list;
    if (list.Load(path, s.TokenText(7), options) != 0) s.SysError(path.c_str());
    const std::vector<std::string>& items = list.Lines();
    // At least 1, since both sizes are used as divisors below.
    const int cw = std::max(g->GetCharWidth(), 1), ch = std::max(g->GetCharHeight(), 1);
    const int n = static_cast<int>(items.size());
    if (options.find('k') == std::string::npos) {
        // Without the option k the lines are drawn once and the handler returns without waiting
        // for a key or setting KEY. The product is taken in 64 bits so that a very long file
        // cannot overflow it before the loop stops at the bottom of the display.
        for (int i = 0; i < n && y + static_cast<int64_t>(i) * ch < g->GetHeight(); ++i)
            g->TextOut(x, y + i * ch, items[static_cast<size_t>(i)].c_str());
        return 0;
    }
    // One row is kept for the status line: a height of 160 with characters 16 high gives 10 - 1 =
    // 9 rows of text.
    const int rows = std::max(height / ch - 1, 0), columns = width / cw;
    CTimer timer(Capped(s.GetIntArg(1, kDefaultTimeoutMs)));
    timer.Start();
    int first = 0, last = 0;
    for (;;) {
        // Rows past the end of the list are drawn as spaces, and text is padded to the full width,
        // so nothing of the previous position stays on the display.
        for (int row = 0; row < rows; ++row) {
            const int i = first + row;
            g->TextOut(x, y + row * ch,
                       Fit(i < n ? items[static_cast<size_t>(i)] : std::string(), columns).c_str());
        }
        char status[64];
        snprintf(status, sizeof status, " %05d/%05d - SU/GIU/OK", first + 1, n);
        ReversedText(*g, x, y + height - ch - 1, Fit(status, columns));
        const int key = NextKey(*g, timer);
        // Leaves last as it was, so KEY receives the last key pressed before the time-out, or 0
        // when there was none.
        if (key == kTimeout) break;
        last = key;
        // Restarted after each key, so the time-out limits the pause between keys and not the
        // whole reading time.
        timer.Start();
        if (key == kEnter || key == kTab || key == kEsc) break;
        if ((key == kUp || key == kLeft) && first > 0) --first;
        // Scrolls by single lines until the last line of the file stands at the top.
        if ((key == kDown || key == kRight) && first + 1 < n) ++first;
    }
    gVars->SetInt("KEY", last);
    return 0;
}

} // namespace scrfield
