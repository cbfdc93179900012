// A plan is made only where it gives exactly what the general path gives: operands that are
// numbers written in the statement or plain %NAME variables (their expansion has no effect
// but the read), operators that are written as they are, and pairs that are complete.
#include "script/scrplan.h"

#include <string>

#include "vireo/core/string.h"

namespace {

// Token i as an operand read as a number; false when the statement must expand it.
template <class Line>
bool ReadOperand(const Line& line, int i, CPlanOperand& out) {
    const CScriptToken& info = line.Info(i);
    switch (info.kind) {
    case TokenKind::kPlain:
        out = {nullptr, {}, TextToInt(info.text.c_str())};
        return true;
    case TokenKind::kVariable:
        out = {&info, std::string_view(info.upper).substr(1), 0};
        return true;
    default:
        return false;
    }
}

bool IsPlain(const CScriptToken& info) {
    return info.kind == TokenKind::kPlain;
}

} // namespace

bool IsArithmetic(char op) {
    switch (op) {
    case '+':
    case '-':
    case '*':
    case '/':
    case '%':
    case '&':
    case '|':
    case '^':
    case '~':
        return true;
    default:
        return false;
    }
}

std::unique_ptr<const CScriptPlan> CScriptPlan::Compile(const CScriptToken* tokens, int count) {
    const Tokens line{tokens, count};
    if (line.GetNumToken() == 0 || !IsPlain(line.Info(0))) return nullptr;
    const std::string& command = line.Info(0).upper;
    if (command == "LET") return CompileLet(line);
    if (command == "IF") return CompileIf(line);
    if (command == "GOSUB") return CompileJump(line, Kind::kGosub);
    if (command == "RETURN") return CompileJump(line, Kind::kReturn);
    return nullptr;
}

// LET name first op operand [op operand ...], every op arithmetic: a value of one token is
// text, and concatenation or an unknown operator leaves the general path to do its work.
std::unique_ptr<const CScriptPlan> CScriptPlan::CompileLet(const Tokens& line) {
    const int n = line.GetNumToken();
    if (n < 5 || (n - 3) % 2 != 0) return nullptr;
    const CScriptToken& target = line.Info(1);
    if (!IsPlain(target) || target.text[0] != '_') return nullptr;
    std::unique_ptr<CScriptPlan> plan(new CScriptPlan(Kind::kLet));
    plan->target_ = &target;
    if (!ReadOperand(line, 2, plan->first_)) return nullptr;
    for (int i = 3; i < n; i += 2) {
        const CScriptToken& op = line.Info(i);
        if (!IsPlain(op) || !IsArithmetic(op.text[0])) return nullptr;
        CPlanStep step{op.text[0], {}};
        if (!ReadOperand(line, i + 1, step.operand)) return nullptr;
        plan->steps_.push_back(step);
    }
    return plan;
}

// IF left op right command ...: a numeric comparison written as it is.
std::unique_ptr<const CScriptPlan> CScriptPlan::CompileIf(const Tokens& line) {
    const int n = line.GetNumToken();
    if (n < 5) return nullptr;
    const CScriptToken& op = line.Info(2);
    if (!IsPlain(op)) return nullptr;
    std::unique_ptr<CScriptPlan> plan(new CScriptPlan(Kind::kIf));
    switch (op.text[0]) {
    case '>':
        plan->compare_ = PlanCompare::kGreater;
        break;
    case '<':
        plan->compare_ = PlanCompare::kLess;
        break;
    case '=':
        plan->compare_ = PlanCompare::kEqual;
        break;
    default:
        if (op.text != "!=") return nullptr; // text comparisons and errors
        plan->compare_ = PlanCompare::kNotEqual;
        break;
    }
    if (!ReadOperand(line, 1, plan->first_) || !ReadOperand(line, 3, plan->right_))
        return nullptr;
    if (n == 6 && IsPlain(line.Info(4)) && IsPlain(line.Info(5)) && line.Info(4).upper == "GOTO") {
        plan->gotoCommand_ = &line.Info(4);
        plan->label_ = &line.Info(5);
    }
    return plan;
}

// GOSUB label [values...] and RETURN [value] with every token written as it is.
std::unique_ptr<const CScriptPlan> CScriptPlan::CompileJump(const Tokens& line, Kind kind) {
    const int n = line.GetNumToken();
    if (kind == Kind::kGosub && n < 2) return nullptr;
    for (int i = 1; i < n; ++i)
        if (!IsPlain(line.Info(i))) return nullptr;
    std::unique_ptr<CScriptPlan> plan(new CScriptPlan(kind));
    if (kind == Kind::kGosub) plan->label_ = &line.Info(1);
    return plan;
}
