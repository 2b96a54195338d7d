// tsleadin FILE...: masks the lead-in in front of the transport stream in
// each file and renames it with ".ts" appended. No options: every argument
// is a path.
#include <new>
#include <string>

#include "leadin/leadin.h"
#include "platform/platform.h"

int main(int argc, char* argv[]) {
    platform::StartUp(argc, argv);
    try {
        const int count = platform::ArgumentCount();
        for (int i = 1; i <= count; ++i) {
            const std::string path = platform::Argument(i);
            if (!path.empty()) {
                leadin::ConvertFile(path);
            }
        }
    } catch (const std::bad_alloc&) {
        platform::EndRunOutOfMemory();
    }
    platform::FinishReport();
    return 0;
}
