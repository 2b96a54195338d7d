// The allocation faults of the fault library. The tool allocates only
// through operator new, so that is where memory runs out. A failing
// allocation does what the C++ library's operator new does when malloc
// fails: it calls the new-handler, and throws only where there is none.
// Otherwise the next operator new (the C++ library's, or a sanitizer's) does
// the rest, so that delete always meets memory of its own.
#include <dlfcn.h>

#include <cstddef>
#include <new>

extern "C" long Setting(const char* name);
extern "C" void LogAllocation(long number);

// FAULT_NEW_MIN=bytes: every allocation of at least that many bytes fails;
// FAULT_NEW_AT=n: the n-th allocation fails.
void* operator new(std::size_t size) {
    static long allocations = 0;
    const long least = Setting("FAULT_NEW_MIN");
    LogAllocation(++allocations);
    if ((least > 0 && size >= static_cast<std::size_t>(least)) || allocations == Setting("FAULT_NEW_AT")) {
        if (const std::new_handler handler = std::get_new_handler()) {
            handler();
        }
        throw std::bad_alloc();
    }
    using New = void* (*)(std::size_t);
    static const New next = reinterpret_cast<New>(dlsym(RTLD_NEXT, "_Znwm"));
    return next(size);
}
