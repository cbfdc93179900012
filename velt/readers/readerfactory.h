// The reader factory: which reader class each READER:TYPEn makes, as one table, so that the
// reader base knows none of its kinds.
#pragma once
#include <memory>

class CardReader;
struct TermContext;

// The reader of READER:TYPEn for reader n (its kind logged), or null when the kind is unknown
// or not part of this build (logged as well).
std::unique_ptr<CardReader> CreateReader(int number, const TermContext& context);
