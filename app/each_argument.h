// The argument loop that both programs share: every argument is a path,
// taken in the order given; an empty one names no file.
#pragma once

#include <new>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace app {

inline int ForEachArgument(int argc, char* argv[], std::string_view program,
                           void (*handle)(const std::string&)) {
    // Memory running out ends the run where the allocation fails: an
    // exception for it might itself find no memory, and nothing would then
    // report the files already handled.
    std::set_new_handler(platform::EndRunOutOfMemory);
    platform::StartUp(argc, argv, program);
    const int count = platform::ArgumentCount();
    for (int i = 1; i <= count; ++i) {
        const std::string path = platform::Argument(i);
        if (!path.empty()) {
            handle(path);
        }
    }
    platform::FinishReport();
    return 0;
}

}  // namespace app
