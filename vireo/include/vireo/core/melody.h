// The melody player of the script command PLAY: plays a text of notes on the buzzer and
// returns when it has been played.
#pragma once
#include <string_view>

// Mode 0: the simple notation. Each note is a letter A..G (R a rest) with modifiers: '#'
// sharp, '+n' or '-n' the octave, a number the length in units; a leading digit 1..9 divides
// the 200 ms unit.
// Mode 1: the music-macro notation (A..G with #, + or -, <, >, L, MN/ML/MS, O, P, T).
// Any other mode plays nothing.
void PlayMelody(std::string_view text, int mode);

// The pitch of table entry index (C0 = 0 .. B9 = 119) in whole hertz; indices outside the
// table are held at its ends.
int MelodyFrequency(int index);
