// A 32-bit program on 64-bit Windows has its file names under System32
// turned to SysWOW64: it would convert a file that was not named. Each file
// call is made with that redirection off, and it is turned back on at once,
// since loading a library needs it. Where it cannot be turned off (a 64-bit
// program, 32-bit Windows) there is none to turn off.
#pragma once

#include <windows.h>

namespace platform::windows {

class NoRedirection {
public:
    NoRedirection() : off_(Wow64DisableWow64FsRedirection(&old_) != FALSE) {}
    ~NoRedirection() {
        if (off_) {
            Wow64RevertWow64FsRedirection(old_);
        }
    }
    NoRedirection(const NoRedirection&) = delete;
    NoRedirection& operator=(const NoRedirection&) = delete;

private:
    PVOID old_ = nullptr;
    bool off_;
};

}  // namespace platform::windows
