// The end-to-end test harness in one include. What it offers:
//
//   Deadline, within(ms)   every wait is bounded; shortWait and longWait are
//                          generous defaults (deadline.h).
//   StreamReader           collects a descriptor's output in the background;
//                          readUntil(pattern, deadline) checks order,
//                          waitFor/waitEnd (stream_reader.h).
//   Pty                    a pseudo-terminal: the test types at the master and
//                          reads what the door wrote; the slave goes to the
//                          door as a caller's line or a console (pty.h).
//   Process                runs a binary with arguments, environment (VARNEL*
//                          variables of the test's own environment removed),
//                          standard streams on pipes, descriptors or /dev/null,
//                          and descriptors handed over at given numbers;
//                          waitExit(deadline), kill(signal) (process.h).
//   ScriptedTelnetHost     a loopback telnet host running a script of
//                          send / expect / close steps, recording what it
//                          receives; ClosedPort refuses connections
//                          (telnet_host.h).
//   TempDir                a private directory for log and drop files
//                          (temp_dir.h).
//   printable(bytes)       bytes with escapes, for failure messages;
//                          everyByteValue(rounds), doubledIac(bytes) for
//                          binary transfers (bytes.h).
#pragma once

#include "support/bytes.h"
#include "support/deadline.h"
#include "support/process.h"
#include "support/pty.h"
#include "support/stream_reader.h"
#include "support/telnet_host.h"
#include "support/temp_dir.h"
