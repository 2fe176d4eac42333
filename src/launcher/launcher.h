#pragma once
// The game launcher: what the program does when started without an update or tool command. It starts
// "KelvanesGame" from the folder of its own executable, at most once per installation, tells the game
// where the updater is (KELVANE_UPDATER_EXE) and where to acknowledge a successful start
// (KELVANE_UPDATER_ACK), waits for it, and passes its exit status on. A game that fails without having
// acknowledged its start is replaced by the recovery version through the "recover" update action.
//
// Contract with the game: the words as its arguments; this program's environment (after the framework's
// startup sequence removed its markers) plus the two variables; our working directory, process group
// and standard streams; no other descriptor (the play lock stays here); SIGPIPE at its default action.
// The acknowledgement is the existence of the file, whatever it holds. Nothing here uses the network.
//
// Runs on the main thread and blocks for the game's whole life.

#include <span>
#include <string>

#include "platform/error.h"

namespace kelvane {

// In this order:
//  1. The program path (not canonicalised) and the game beside it; no parent folder fails with "No
//     application directory".
//  2. Inside an installation: the update cache directory is created and the BSD lock on its
//     "kelvane-play.lock" taken without waiting ("The game is already running from this installation",
//     cause: the system error). Outside one: no lock.
//  3. When an update context can be opened (no source), the acknowledgement path is
//     <update cache directory>/startup-<our pid>.ack; otherwise there is none and the variable is unset.
//  4. The game runs and is waited for; a start failure is remembered as "Cannot launch the game" (cause:
//     the system error), a failed wait as the system error.
//  5. The acknowledgement file is checked and deleted. Without it, after a failed launch or any end but
//     exit code 0, "recover" runs; if it succeeds, the result is 0 (its "restarting" line is printed).
// Result: the game's exit code, 1 when a signal ended it, 0 after a successful recovery hand-over.
// Errors: the program path's, the play lock's and file system's, or the remembered launch error.
Result<int> launch_game(std::span<const std::string> words);

}  // namespace kelvane
