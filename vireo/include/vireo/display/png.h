// Screenshots: a page written as a PNG file (8-bit palette image, stored deflate blocks),
// readable by any image viewer and by the tests' own decoder.
#pragma once
#include <cstdint>
#include <vector>

struct CPageImage;

// The PNG file's bytes for the image.
std::vector<uint8_t> EncodePng(const CPageImage& image);
// Writes the file through a temporary file beside it and a rename, so a reader never sees
// half a picture. 0 on success; 1 on failure with errno kept for SysError.
int WritePng(const char* path, const CPageImage& image);
