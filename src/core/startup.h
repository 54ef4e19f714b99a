// Start-up and the main flow of a run.
#pragma once

// The door's whole life on the main thread; returns the process's exit code.
int varnelMain(int argc, char** argv, char** envp);

// The two-line banner shown before the connect line and after the usage text.
extern const char varnelBanner[];
