// What each option does, the A= host syntax and the usage text.
#pragma once

#include <cstdint>

#include "config/options.h"
#include "core/relay.h"

// 0 go on; 1 setting the session up failed; 2 an option was refused or what
// it names could not be opened or read.
int processOptions(Relay& r, OptionSources& sources);

// The A= value: a host name or address, then optionally "+" and a port
// number or a service name. An IPv6 address may stand in brackets. 1
// accepted, 0 rejected. The host-name part is the nameLength characters from
// text + nameStart (1 for a bracketed address, else 0).
int parseHostSpec(const char* text, int* nameStart, int* nameLength, const char** service,
                  uint16_t* port);

void showUsage(const char* closingMessage);

// 1 when letter (or, for a-z, its upper-case form) occurs in value; sets the
// mark of the first matching character only.
int hasOptionLetter(const char* value, char letter, int* marks);
