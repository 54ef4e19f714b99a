// Everything the door uses of the operating system, in one include.
#pragma once

#include "platform/clock.h"
#include "platform/exitlist.h"
#include "platform/files.h"
#include "platform/keyboard.h"
#include "platform/os2types.h"
#include "platform/serial.h"
#include "platform/tcpip.h"
#include "platform/textfile.h"
#include "platform/threads.h"
