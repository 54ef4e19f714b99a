// The local keyboard thread: the console user typing to the host.
#pragma once

void keyboardThreadMain(void* relayPointer);
int setKeyboardRaw();
