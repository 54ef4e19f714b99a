// Start-up and the main flow of a run.
#pragma once

// The door's whole life on the main thread; returns the process's exit code.
//
// It first starts the thread that takes the termination signals (they are
// blocked in every thread). Each signal ends the process through the exit
// list wherever the main thread is:
//   SIGHUP          the caller hung up: "Carrier lost.\r\n" where a carrier
//                   loss would show it, exit code 2;
//   SIGTERM, SIGINT the relay stops with the exit code in force (254 while
//                   nothing has stopped it), thread code 4 ("NA").
// Before the relay is set up there is no exit handler and no caller output;
// a signal then ends the process at once with 2 (SIGHUP) or 254.
// When the signal thread can't be started the run ends with 255.
int varnelMain(int argc, char** argv, char** envp);

// The two-line banner shown before the connect line and after the usage text.
extern const char varnelBanner[];
