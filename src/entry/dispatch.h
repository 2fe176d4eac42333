#pragma once
// Command dispatch: picks the mode from the first word and turns every failure into one error event
// line on standard output and exit status 1.

#include <string>
#include <vector>

namespace kelvane {

// Runs the mode the words ask for and returns the process exit status. Prints the error event on
// failure; prints nothing on standard error.
int dispatch(const std::vector<std::string>& words);

// Makes descriptors 0-2 valid (closed ones are reopened on /dev/null; aborts if that fails), ignores
// SIGPIPE so a closed standard output fails writes instead of killing the process, and names the
// calling thread "main". Call first thing in main().
void prepare_process();

}  // namespace kelvane
