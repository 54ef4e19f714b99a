// Service and host name lookups. The services database and the resolver can
// block for a long time, so each lookup runs in a short-lived worker while the
// main thread waits with a time-out and, when it runs out, abandons the worker.
//
// The rule that keeps an abandoned worker harmless: it stores into the shared
// record and the caller's fields only while holding `lock` and only while
// `wanted` is 1. The waiting side clears `wanted` under the same lock before it
// gives up, so the worker's stores are either complete by then or never made.
// The caller's address record usually lives on the caller's stack; a worker
// therefore never touches it outside that rule.
#include "net/lookup.h"

#include "platform/os2.h"

namespace {

// Waits for the worker's `done` for at most timeoutMs, then takes `lock` and
// learns from the event's post count whether the worker finished. Returns
// with `lock` held; true when the worker posted.
bool awaitWorker(HEV done, HMTX lock, TID thread, ULONG timeoutMs) {
    // A worker that could not be started will never post: no point waiting.
    if (thread != 0) DosWaitEventSem(done, timeoutMs);
    DosRequestMutexSem(lock, SEM_INDEFINITE_WAIT);
    ULONG postCount = 0;
    if (DosResetEventSem(done, &postCount) != NO_ERROR) postCount = 0;
    return postCount != 0;
}

TID startWorker(ThreadFunction body, void* record) {
    const TID id = beginThread(body, threadStackSize, record);
    return id == static_cast<TID>(-1) ? 0 : id;
}

}  // namespace

int lookupService(Relay& r, int index) {
    ServiceLookup& lookup = r.svcLookup;
    r.hosts[index].serviceNamed = 0;
    ULONG ignored = 0;
    DosResetEventSem(lookup.done, &ignored);

    // The worker is started under `lock`, so the id is stored before the
    // worker, done at once, can clear it.
    DosRequestMutexSem(lookup.lock, SEM_INDEFINITE_WAIT);
    lookup.wanted = 1;
    const TID worker = startWorker(serviceLookupThread, &lookup);
    lookup.thread = worker;
    DosReleaseMutexSem(lookup.lock);

    if (awaitWorker(lookup.done, lookup.lock, worker, serviceWaitMs)) {
        DosReleaseMutexSem(lookup.lock);
        return 0;
    }
    lookup.wanted = 0;
    if (worker != 0) DosKillThread(worker);
    lookup.thread = 0;
    DosReleaseMutexSem(lookup.lock);
    return 1;
}

void serviceLookupThread(void* record) {
    ServiceLookup& lookup = *static_cast<ServiceLookup*>(record);
    USHORT port = 0;
    const bool found = tcpip::getservbyname(lookup.service, "tcp", &port) == 0;
    tcpip::endservent();

    DosRequestMutexSem(lookup.lock, SEM_INDEFINITE_WAIT);
    if (lookup.wanted == 1) {
        if (found) {
            *lookup.portOut = tcpip::toHostOrder(port);
            *lookup.foundOut = 1;
        } else {
            *lookup.portOut = lookup.fallbackPort;
        }
    }
    DosPostEventSem(lookup.done);
    lookup.thread = 0;
    DosReleaseMutexSem(lookup.lock);
}

int lookupHost(Relay& r, int index) {
    HostLookup& lookup = r.hostLookup;
    ULONG ignored = 0;
    DosResetEventSem(lookup.done, &ignored);
    lookup.name = r.hosts[index].name;

    // An address (IPv4 or IPv6) is taken here, before any worker runs: the
    // parse never blocks, and the address must be in place even when the
    // reverse lookup is abandoned at once (DNS=0).
    tcpip::IpAddress numeric{};
    if (tcpip::parseNumericAddress(lookup.name, &numeric)) {
        lookup.addrOut->count = 1;
        lookup.addrOut->addresses[0] = numeric;
    }

    DosRequestMutexSem(lookup.lock, SEM_INDEFINITE_WAIT);
    lookup.wanted = 1;
    lookup.entry = nullptr;
    const TID worker = startWorker(hostLookupThread, &lookup);
    lookup.thread = worker;
    DosReleaseMutexSem(lookup.lock);

    if (!awaitWorker(lookup.done, lookup.lock, worker, r.dnsTimeoutMs)) {
        lookup.wanted = 0;
        if (worker != 0) DosKillThread(worker);
        lookup.thread = 0;
    }
    DosReleaseMutexSem(lookup.lock);
    return 0;
}

void hostLookupThread(void* record) {
    HostLookup& lookup = *static_cast<HostLookup*>(record);
    const char* name = lookup.name;
    tcpip::IpAddress numeric{};
    const bool isAddress = tcpip::parseNumericAddress(name, &numeric);

    // The answer is built on this thread's own stack and copied into the
    // record only if it is still wanted.
    tcpip::HostEnt answer{};
    const bool found = isAddress ? tcpip::nameOfAddress(numeric, &answer) == 0
                                 : tcpip::resolveName(name, &answer) == 0;

    DosRequestMutexSem(lookup.lock, SEM_INDEFINITE_WAIT);
    if (lookup.wanted == 0) {
        DosPostEventSem(lookup.done);
        lookup.thread = 0;
        DosReleaseMutexSem(lookup.lock);
        return;
    }
    if (found) {
        lookup.result = answer;
        lookup.result.name[sizeof lookup.result.name - 1] = '\0';
        lookup.entry = &lookup.result;
        // An address was put in place before the worker started.
        if (!isAddress) *lookup.addrOut = answer.list;
    }
    DosPostEventSem(lookup.done);
    lookup.thread = 0;
    DosReleaseMutexSem(lookup.lock);
}
