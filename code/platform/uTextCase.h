// Text compared the way names and titles are compared: letter case ignored over UTF-8.
#pragma once

#include <string>

namespace ferrodisk {

// Unicode simple case folding over UTF-8, through the C.UTF-8 locale and never the process's
// own; a byte that starts no valid sequence compares as itself only.
bool SameTextIgnoringCase(const std::string& A, const std::string& B);

}  // namespace ferrodisk
