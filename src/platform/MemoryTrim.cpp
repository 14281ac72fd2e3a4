#include "platform/MemoryTrim.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace pelvanto::platform {

void TrimProcessMemory()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

} // namespace pelvanto::platform
