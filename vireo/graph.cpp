/*
 * Starts gr at null; CreateDisplay returns a new object without storing it there.
 */
#include "vireo/graph.h"

CGraphics* gr = nullptr;

CGraphics::CGraphics() {
    SetClass("CGraphics");
}
CGraphics::~CGraphics() = default;

CGraphics* CreateDisplay() {
    return new CGraphics();
}
