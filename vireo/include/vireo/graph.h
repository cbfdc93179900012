// CGraphics: the one display object of the process, with its pages and key queue.
// For now a surface without pages: the drawing routines and the window arrive with the
// display; the application's start-up order already creates and destroys it.
#pragma once
#include "vireo/base.h"

class CGraphics : public CBase {
public:
    CGraphics();
    ~CGraphics() override;
};

// The display; set by CApp::Init.
extern CGraphics* gr;

// Creates the display the application runs with (headless for now).
CGraphics* CreateDisplay();
