// A program that opens the display the way term does, draws a known page and reports every
// key the display's key queue receives, one "KEY <code>" line each, until Escape.
#include <cstdio>

#include "vireo/core/debug.h"
#include "vireo/display/graphw.h"
#include "vireo/platform/pltime.h"

int main() {
    gDebug = new CDebug("probe");
    gDebug->SetLevel(kLevelNotice);
    CGWindows::SetDefaultWidth(320);
    CGWindows::SetDefaultHeight(240);
    auto* g = static_cast<CGWindows*>(CreateDisplay());
    gr = g;

    g->Clear();
    g->TextOut(4, 4, "VELT display \x01\xC5\xDB");
    g->SelectFont(1, 2, 2);
    g->TextOut(4, 24, "8x8 x2");
    g->SelectFont(0, 1, 1);
    g->SetInk(1);
    g->FillBox(10, 60, 50, 30);
    g->SetInk(4);
    g->Circle(100, 60, 40);
    g->SetInk(2);
    g->FillEllipse(160, 60, 60, 30);
    g->SetInk(0);
    g->Line(0, 239, 319, 100);
    g->Rectangle(0, 0, 320, 240);
    // Page 1 holds something else, so the page shown is the one that was drawn on.
    g->SetActivePage(1);
    g->FillBox(0, 0, 320, 240);
    g->SetActivePage(0);

    // Once the last change has been painted, the window and the screenshot show the page.
    while (g->IsDirty())
        vireo::platform::SleepMs(20);
    vireo::platform::SleepMs(300);
    printf("READY %dx%d %s\n", g->GetWidth(), g->GetHeight(),
           g->HasWindow() ? "window" : "headless");
    fflush(stdout);

    for (;;) {
        const int key = g->GetKey();
        printf("KEY %d\n", key);
        fflush(stdout);
        if (key == 27) break;
    }
    gr = nullptr;
    delete g;
    delete gDebug;
    return 0;
}
