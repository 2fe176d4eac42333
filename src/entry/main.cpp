#include <string>
#include <vector>

#include "src/entry/dispatch.h"

int main(int argc, char** argv) {
  kelvane::prepare_process();
  std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  return kelvane::dispatch(words);
}
