#include "terminal/scrid3d.h"

#include <iterator>
#include <string>

#include "core/termcontext.h"
#include "readers/cardid3d.h"
#include "script/scrcmdint.h"
#include "script/script.h"

namespace {

// The first reader of kind 5, or null.
CardID3D* FirstId3d(const TermContext* context) {
    if (context == nullptr) return nullptr;
    for (int n = 0; n < context->readers->Count(); ++n) {
        CardReader* reader = context->readers->Get(n);
        if (reader != nullptr && reader->GetType() == CardID3D::kType)
            return dynamic_cast<CardID3D*>(reader);
    }
    return nullptr;
}

// ID3DMENU file: the file (which the script may read) goes to the reader as its menu.
int Id3dMenu(CScript& s) {
    if (s.CheckArgs(2)) return 1;
    CardID3D* reader = FirstId3d(s.GetHost().Context());
    if (reader == nullptr) {
        s.LogError("Errore no id3d reader installed");
        return 1;
    }
    std::string path;
    if (scrcmd::FileArg(s, 1, path)) return 1;
    reader->SendMenu(path.c_str(), id3d::kMenuSize);
    return 0;
}

CScriptCommand id3dCommands[] = {
    {"ID3DMENU", &Id3dMenu},
};

} // namespace

void RegisterId3dCommands() {
    CScript::AddCommands(id3dCommands, std::size(id3dCommands));
}
