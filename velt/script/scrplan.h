// CScriptPlan: what a statement's arithmetic comes to, worked out once when its file is
// loaded, so that the loops scripts spend their time in (LET with an expression, IF with a
// numeric condition) read their numbers straight from the variables instead of expanding,
// parsing and formatting text at every run. A plan is syntax only: the interpreter follows
// it when the statement's command turns out to be the core LET or IF, and runs the statement
// from its tokens otherwise. Statements a plan cannot express exactly (text, unknown
// operators, incomplete pairs, tokens whose expansion asks the terminal) get none.
#pragma once
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "script/scrtoken.h"

// A value read as a number: one written in the statement, or the variable of a %NAME token
// (its remembered ref kept in the token, its name without the percent sign).
struct CPlanOperand {
    const CScriptToken* variable = nullptr; // null: the constant
    std::string_view name;
    int32_t constant = 0;
};

// One arithmetic step: the accumulator op the operand.
struct CPlanStep {
    char op;
    CPlanOperand operand;
};

enum class PlanCompare : uint8_t { kGreater, kLess, kEqual, kNotEqual };

// Whether LET reads both sides of op as numbers: + - * / % & | ^ ~.
bool IsArithmetic(char op);

class CScriptPlan {
public:
    // GOSUB and RETURN get a plan when every token is written as it is: they then need no
    // current tokens.
    enum class Kind : uint8_t { kLet, kIf, kGosub, kReturn };

    Kind GetKind() const { return kind_; }

    // LET name first op operand ...: the variable written (token 1) and the expression.
    const CScriptToken& Target() const { return *target_; }
    const CPlanOperand& First() const { return first_; }
    const std::vector<CPlanStep>& Steps() const { return steps_; }

    // IF left compare right ...: when IsGotoTail, the statement after the condition is
    // GOTO with a label written as it is, whose command token is GotoCommand() and label
    // token Label(); the jump then needs no tokens at all.
    const CPlanOperand& Left() const { return first_; }
    const CPlanOperand& Right() const { return right_; }
    PlanCompare Compare() const { return compare_; }
    bool IsGotoTail() const { return gotoCommand_ != nullptr; }
    const CScriptToken& GotoCommand() const { return *gotoCommand_; }

    // The label token of a GOSUB, or of the GOTO after an IF.
    const CScriptToken& Label() const { return *label_; }

    // The plan of a statement made of count tokens, or null when it has none.
    static std::unique_ptr<const CScriptPlan> Compile(const CScriptToken* tokens, int count);

private:
    explicit CScriptPlan(Kind kind) : kind_(kind) {}
    // The statement being compiled.
    struct Tokens {
        const CScriptToken* at;
        int count;
        const CScriptToken& Info(int i) const { return at[i]; }
        int GetNumToken() const { return count; }
    };
    static std::unique_ptr<const CScriptPlan> CompileLet(const Tokens& line);
    static std::unique_ptr<const CScriptPlan> CompileIf(const Tokens& line);
    static std::unique_ptr<const CScriptPlan> CompileJump(const Tokens& line, Kind kind);

    Kind kind_;
    PlanCompare compare_ = PlanCompare::kEqual;
    const CScriptToken* target_ = nullptr;
    CPlanOperand first_;
    CPlanOperand right_;
    std::vector<CPlanStep> steps_;
    const CScriptToken* gotoCommand_ = nullptr;
    const CScriptToken* label_ = nullptr;
};
