#include "readers/readerfactory.h"

#include <string>

#include "core/cfgterm.h"
#include "core/termcontext.h"
#include "readers/cardid3d.h"
#include "readers/cardser.h"
#include "readers/thcardkz.h"
#include "readers/thcardkza.h"
#include "readers/thcardsm.h"
#include "readers/thcardtr.h"
#include "readers/thpr525.h"
#include "vireo/core/debug.h"

namespace {

template <class Reader>
std::unique_ptr<CardReader> Make(int number, const TermContext& context) {
    return std::make_unique<Reader>(number, context);
}

// A station of the RS485 bus: the bus makes its reader; without a bus it has none.
std::unique_ptr<CardReader> MakeStation(int number, const TermContext& context) {
    if (context.rs485 != nullptr) return context.rs485->MakeReader(number, context);
    if (gDebug != nullptr)
        gDebug->Print(kLevelWarning, "Reader # %d: RS485 non configurata", number);
    return nullptr;
}

// A head on the DAZ485 network: the network makes its reader; without one it has none.
std::unique_ptr<CardReader> MakeDazHead(int number, const TermContext& context) {
    if (context.daz485 != nullptr) return context.daz485->MakeReader(number, context);
    if (gDebug != nullptr)
        gDebug->Print(kLevelWarning, "Reader # %d: DAZ485 non configurata", number);
    return nullptr;
}

struct ReaderKind {
    int type;
    // Null for a kind this build does not have.
    std::unique_ptr<CardReader> (*make)(int number, const TermContext& context);
};

constexpr ReaderKind kKinds[] = {
    {0, Make<CardReaderKZ>},
    {1, Make<CardReaderKZA>},
    {2, Make<CardSmart>},
    {3, Make<CardTRInOut>},
    {4, MakeStation},
    {5, Make<CardID3D>},
    {6, Make<CardReaderSerial>},
    {7, MakeDazHead},
    {8, Make<CardPR525>},
};

} // namespace

std::unique_ptr<CardReader> CreateReader(int number, const TermContext& context) {
    const std::string key = "TYPE" + std::to_string(number);
    const int type = context.config.GetInt("READER", key.c_str());
    for (const ReaderKind& kind : kKinds) {
        if (kind.type != type) continue;
        if (kind.make != nullptr) return kind.make(number, context);
        if (gDebug != nullptr)
            gDebug->Print(kLevelWarning, "Reader # %d: type %d not available in this build", number,
                          type);
        return nullptr;
    }
    if (gDebug != nullptr) gDebug->Print(kLevelWarning, "Reader # %d: unknown type %d", number, type);
    return nullptr;
}
