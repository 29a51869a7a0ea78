#pragma once
// For tests only; the program never calls this.
#include <chrono>

// Puts every setting of the reporting service back to its built-in value,
// re-enables the console and drops the "LOG_FILE" lock object, so that the
// next file write creates it again (reading XDG_RUNTIME_DIR afresh). Queued
// file entries of an earlier test are delivered (briefly) or discarded.
void resetDiagnosticsForTesting();

// Waits at most `limit` until the console output written so far has reached
// standard error (before it is read back or redirected); true when it has.
bool flushConsoleForTesting(std::chrono::milliseconds limit);

// Called with the level of every entry writeLog writes, before its outputs;
// null: none.
void setEntryObserverForTesting(void (*observer)(int level));
