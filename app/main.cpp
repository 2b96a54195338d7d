// tsleadin FILE...: masks the lead-in in front of the transport stream in
// each file and renames it with ".ts" appended. No options: every argument
// is a path.
#include <new>
#include <string>

#include "leadin/leadin.h"
#include "platform/platform.h"

int main(int argc, char* argv[]) {
    // Memory running out ends the run where the allocation fails: an
    // exception for it might itself find no memory, and nothing would then
    // report the files already changed.
    std::set_new_handler(platform::EndRunOutOfMemory);
    platform::StartUp(argc, argv);
    const int count = platform::ArgumentCount();
    for (int i = 1; i <= count; ++i) {
        const std::string path = platform::Argument(i);
        if (!path.empty()) {
            leadin::ConvertFile(path);
        }
    }
    platform::FinishReport();
    return 0;
}
