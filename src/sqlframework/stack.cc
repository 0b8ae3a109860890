/*
 * Turns up to 64 frames of the calling thread's stack into text.
 */
#include "sqlframework/stack.h"

#include <execinfo.h>

#include <cstdlib>

namespace tv::sqlframework {

std::string CurrentStack() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    // backtrace_symbols returns null when it cannot allocate; the frames then appear as "?".
    out += symbols ? symbols[i] : "?";
    out += '\n';
  }
  std::free(symbols);
  return out;
}

}  // namespace tv::sqlframework
