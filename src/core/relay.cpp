// The session object's defaults, set-up and the stop primitive.
#include "core/relay.h"

// One static object carries the whole session. setUp puts it into a known state through reset,
// marks it running and creates an event and a mutex for each of the two lookups. stop and
// fixEnding both work on endingFixed inside a critical section, so whichever comes first settles
// the exit code for the rest of the run.
constinit Relay relay;

void RelayBase::reset() {
    msgDisplayError = "Error writing to display.\r\n";
    msgUnknownCommand = " Unknown telnet command\r\n";
    msgDebugWriteError = "Can't write to debug file.\r\n";
    msgTransmit = "Transmit ";
    msgReceive = "Receive ";
    defaultService = "telnet";
    msgIsOff = " is off.\r\n";
    msgIsOn = " is on.\r\n";
    msgDoorFileError = "Error reading doorfile.\r\n";
    msgMinutesToGo = " minutes to go.\r\n";
    msgTimeExceeded = "Your time limit has been exceeded.  Please call again.\r\n";
    msgOneMinute = "1 minute to go.\r\n";
    msgTermTypeRequested = "Terminal mode capabilities requested.\r\n";
    msgNewTermType = " is new terminal type.\r\n";
    msgPriorityError = "Can't set thread priority.\r\n";

    svcLookup.fallbackPort = defaultHostPort;
    for (HostEntry& host : hosts) {
        host.port = 0;
        // Points at the shared literal set above, not at a heap copy, so defaultService has to be
        // assigned before this loop and this pointer must not be freed.
        host.service = defaultService;
        host.serviceNamed = 0;
        host.kind = defaultHostKind;
        host.serverUser = nullptr;
        host.shown = nullptr;
    }

    outHandles[0] = 0;
    outHandles[1] = 0;
    portHandle = 0;
    pacing = LinePacing{};
    debugHandle = 0;
    rawLogHandle = 0;
    timeLimitMinutes = 0;
    idleLimitMinutes = 0;
    lastActivityMs = 0;
    // Stays in force unless a stop replaces it, so a run that ends without one reports 254.
    exitCode = exitNeverStopped;
    negotiating = 1;
    hostSender.reset();
    ansiCaller = 2;
    binary.out = 0;
    binary.in = 0;
    binary.outAllowed = 1;
    binary.inAllowed = 1;
    binary.outNeg = 0;
    binary.inNeg = 0;
    echo.out = 0;
    echo.in = 0;
    // ECHO is one-sided: the host may perform it, we may not. BINARY above is allowed both ways.
    echo.outAllowed = 0;
    echo.inAllowed = 1;
    echo.outNeg = 0;
    echo.inNeg = 0;
    displayOn = 1;
    filterQueries = 0;
    portIsOpen = 1;
    socketOpen = 0;
    transport = &socketTransport;
    ready = 0;
    bytesToCaller = 0;
    bytesFromCaller = 0;
    noPortControl = 0;
    dnsTimeoutMs = 8000;
    stallSleepMs = 500;
    carrierLostState = 0;
    callerTelnet = 0;
    callerConnectedBack = 0;
    callerOffersSent = 0;
    callerTerminal.reset();
    earlyTyped = 0;
    earlyTypedKind = 0;
    hostTerminal.reset();
    utf8Caller = 0;
    escapeKey = -1;
    endingFixed = 0;
    stopCause = StopCause::none;
    closingDown = 0;
    for (const char*& name : logNames) name = nullptr;
    recording.reset();
    // Gives the exit handler a handler to end even when the run finishes before a host is chosen.
    handler = &handlerOf(defaultHostKind);
    chosenHost = 0;
    rlogin.reset();
    ssh = SshState{};
    callerRealName[0] = '\0';
    callerAlias[0] = '\0';
    callerBitRate = 0;
    callerNode = 0;
    callLogHandle = 0;
    callerScreenRows = 0;
    running = 0;
}

int setUp(Relay& r) {
    r.reset();
    r.ready = 1;
    r.hostCount = 0;
    r.comPort = 0;
    // Has to come before the semaphores: stop ignores a relay whose running is 0, so a failure
    // below would leave 254 instead of 255.
    r.running = 1;
    DosGetDateTime(&r.startTime);
    r.smallRead = 5;
    r.idleSleepMs = 50;
    r.netSleepMs = 100;
    r.portSleepMs = 100;

    // Created unposted, so a wait on it blocks until a post. Each later failure closes what the
    // earlier steps created, then stops the relay.
    if (DosCreateEventSem(nullptr, &r.svcLookup.done, 0, 0) != NO_ERROR) {
        stop(r, exitResources, threadAny);
        return 1;
    }
    if (DosCreateEventSem(nullptr, &r.hostLookup.done, 0, 0) != NO_ERROR) {
        DosCloseEventSem(r.svcLookup.done);
        stop(r, exitResources, threadAny);
        return 1;
    }
    if (DosCreateMutexSem(nullptr, &r.svcLookup.lock, 0, 0) != NO_ERROR) {
        DosCloseEventSem(r.svcLookup.done);
        DosCloseEventSem(r.hostLookup.done);
        stop(r, exitResources, threadAny);
        return 1;
    }
    if (DosCreateMutexSem(nullptr, &r.hostLookup.lock, 0, 0) != NO_ERROR) {
        DosCloseEventSem(r.svcLookup.done);
        DosCloseEventSem(r.hostLookup.done);
        DosCloseMutexSem(r.svcLookup.lock);
        stop(r, exitResources, threadAny);
        return 1;
    }
    return 0;
}

int stop(Relay& r, uint8_t exitCode, uint8_t threadCode, StopCause cause) {
    DosEnterCritSec();
    // The first reason wins: a stopped relay, or one whose ending the exit
    // handler has fixed, keeps the codes it has.
    if (r.running == 0 || r.endingFixed != 0) {
        DosExitCritSec();
        return r.exitCode;
    }
    r.running = 0;
    // Needed besides running, which the exit handler sets back to 1 for the statistics line; a
    // stop during that time is still turned away.
    r.endingFixed = 1;
    const int wasOpen = r.socketOpen;
    r.exitCode = exitCode;
    r.endingThread = threadCode;
    r.stopCause = cause;
    r.socketOpen = 0;
    // Left before the transport is called, because no other thread of the process runs inside the
    // critical section.
    DosExitCritSec();
    // Shutting the host's connection down wakes the receive loop's blocked read.
    if (wasOpen) r.transport.load()->shutDown(r.socket);
    return exitCode;
}

// After a stop with 3 this returns 3; with no stop before it, 254, and a later stop then returns
// 254 too. It leaves running and the socket alone.
int fixEnding(Relay& r) {
    DosEnterCritSec();
    r.endingFixed = 1;
    const int code = r.exitCode;
    DosExitCritSec();
    return code;
}
