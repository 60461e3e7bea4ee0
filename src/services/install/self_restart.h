// The self-restart after an installation: the install-mode process starts a
// shell that waits a moment and then runs the program again with the same
// arguments, and ends itself, so that the new process binds the same address
// in installed mode.
//
// Thread-safety: ScheduleInstallSelfRestart may be called from any thread;
// at most one restart is scheduled per process.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/result.h"

namespace quendal {

// How long the process keeps serving after scheduling (the answer of the
// installation run reaches the browser), and how long the shell waits
// before starting the program again.
inline constexpr std::chrono::milliseconds kSelfRestartExitDelay{600};
// The restart shell's script: the program's path is $0 and its arguments are
// "$@", passed as the shell's own arguments and never pasted into this text.
inline constexpr char kSelfRestartScript[] = "sleep 1; exec \"$0\" \"$@\"";

// Records the process's arguments (without the program name) and the
// directory it was started from, for the restart; main calls it once at
// start, before changing into the project root. The shell starts in that
// directory, so a relative configuration path among the arguments names the
// same file again.
void SetProcessArguments(std::vector<std::string> args);

// True when the running executable's path can be found. The program is built
// ahead of time (there is no compile-and-run build whose temporary
// executable would vanish), so that is the whole test.
bool CanInstallSelfRestart();

// Schedules the restart once per process: after kSelfRestartExitDelay the
// shell is started and the process exits with status 0; when the shell
// cannot be started that is logged and the process keeps serving. Gives
// whether a restart was scheduled in this process.
bool ScheduleInstallSelfRestart();

// Starts "sh -c kSelfRestartScript <path> <args…>" in `dir`, with the
// server's environment and standard output and error, and every other
// descriptor closed (the listening socket must not outlive this process).
// Not waited for. The error of starting it.
Status StartDelayedSelf(const std::string& path, const std::vector<std::string>& args, const std::string& dir);

}  // namespace quendal
