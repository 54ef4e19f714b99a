// Service and host name lookups in worker threads with time-outs.
#pragma once

#include "core/relay.h"

constexpr ULONG serviceWaitMs = 4000;

int lookupService(Relay& r, int index);  // 0 finished in time, 1 timed out
int lookupHost(Relay& r, int index);     // 0; outcome in r.hostLookup
void serviceLookupThread(void* record);
void hostLookupThread(void* record);
