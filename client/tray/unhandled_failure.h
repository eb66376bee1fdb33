// How the client ends when a failure reaches nothing that handles it: a
// failure escaping a thread of its own (the polling thread's failed Poll
// when the helper goes away), or the exit handler's failure after its wait.
// The process ends at once with exit status 2 after one error record naming
// the failure, never by abort: abort leaves a core dump and a crash report
// behind on every helper restart.
#pragma once

#include <exception>
#include <string>

namespace qirna::tray {

inline constexpr int kUnhandledFailureStatus = 2;

// Makes std::terminate end the process through EndUnhandled. Call it once,
// at the start of the program, before any thread starts.
void EndUnhandledFailures();

// Writes the error record "unhandled failure: " followed by the failure's
// text, then ends the process at once with status 2: no exit handler and
// no static destructor runs under the threads that still run. When several
// threads get here at once, the first ends the process and the others wait
// for that.
[[noreturn]] void EndUnhandled(std::exception_ptr failure);

// The failure's text: a standard exception's what(); "no failure" for none
// (terminate called without one); "unknown failure" for anything else.
std::string FailureText(std::exception_ptr failure);

}  // namespace qirna::tray
