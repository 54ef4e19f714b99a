// Keyboard thread. (being written)
#include "line/keyboard_input.h"

void keyboardThreadMain(void*) {}
int setKeyboardRaw() { return 1; }
