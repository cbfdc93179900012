// The checksums and check digit of the host protocol, the file transfers and the badges.
// Each CRC has a form that continues from a previous result, so data can be fed in pieces:
// Crc32(Crc32(a, n), b, m) equals Crc32 of a and b together.
#pragma once
#include <cstddef>
#include <cstdint>

// CRC-32 (ISO-HDLC): reflected polynomial 0xEDB88320, initial all ones, final complement.
uint32_t Crc32(const void* data, size_t length);
uint32_t Crc32(uint32_t previous, const void* data, size_t length);

// CRC-16/MODBUS: reflected polynomial 0xA001, initial 0xFFFF, no final XOR.
uint16_t Crc16(const void* data, size_t length);
uint16_t Crc16(uint16_t previous, const void* data, size_t length);

// CRC-16/CCITT-FALSE: polynomial 0x1021, initial 0xFFFF, not reflected, no final XOR.
uint16_t Crc16Ccitt(const void* data, size_t length);
uint16_t Crc16Ccitt(uint16_t previous, const void* data, size_t length);

// CRC-16/XMODEM: polynomial 0x1021, initial 0, not reflected, no final XOR.
uint16_t Crc16Xmodem(const void* data, size_t length);
uint16_t Crc16Xmodem(uint16_t previous, const void* data, size_t length);

// The Luhn (mod 10) check digit '0'..'9' of text. Every character counts as a position for
// the alternation of doubled digits; characters that are not digits add nothing.
char LuhnDigit(const char* text);
char LuhnDigit(const char* text, size_t length);
