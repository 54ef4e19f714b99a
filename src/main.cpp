// Entry point: the door's main flow, then the process ends through the exit
// list (statistics line, closing lines, keyboard restored).
#include "core/startup.h"
#include "platform/exitlist.h"

int main(int argc, char** argv, char** envp) {
    blockTerminationSignals();
    endProcess(varnelMain(argc, argv, envp));
}
