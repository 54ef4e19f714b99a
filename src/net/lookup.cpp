// Lookups. (being written)
#include "net/lookup.h"

int lookupService(Relay&, int) { return 1; }
int lookupHost(Relay&, int) { return 0; }
void serviceLookupThread(void*) {}
void hostLookupThread(void*) {}
