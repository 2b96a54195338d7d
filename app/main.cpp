// tsleadin FILE...: masks the lead-in in front of the transport stream in
// each file and renames it with ".ts" appended. No options: every argument
// is a path.
#include <new>
#include <string>
#include <vector>

#include "leadin/leadin.h"
#include "platform/platform.h"

int main(int argc, char* argv[]) {
    platform::StartUp();
    try {
        const std::vector<std::string> paths = platform::CommandLinePaths(argc, argv);
        for (const std::string& path : paths) {
            leadin::ConvertFile(path);
        }
    } catch (const std::bad_alloc&) {
        platform::EndRunOutOfMemory();
    }
    platform::FinishReport();
    return 0;
}
