#pragma once

namespace pelvanto::platform {

// Returns freed heap memory to the operating system (malloc_trim on glibc, the working-set trim
// on Windows). Does nothing where neither exists.
void TrimProcessMemory();

} // namespace pelvanto::platform
