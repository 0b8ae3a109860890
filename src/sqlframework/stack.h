// The calling thread's stack as text, for the debug records logged when a task crashes.
#pragma once

#include <string>

namespace tv::sqlframework {

// One frame per line; symbol names where the executable exports them.
std::string CurrentStack();

}  // namespace tv::sqlframework
