// Linked into a test build of the Windows program (tsleadin_faults.exe),
// never into a release: what the preloaded fault library is to the Linux
// program. Before main runs, it points the program's own import table at
// wrappers of the kernel32 functions that reach a file or an output, so
// that the real code path runs and each call can be failed in turn.
//
// Settings, by environment variable (wine passes on Linux's):
//   FAULT_LOG=path   append one line per call of interest, as
//                    "call N NAME" before call number N is made,
//                    "failed call N NAME" where it was failed, and the
//                    outcome of the calls that the sweep reads (a file
//                    opened for writing with its access and share mode,
//                    one opened only to look with its access and flags)
//   FAULT_AT=n:what  call number n fails with Windows error number what,
//                    without being made; what=kill: the process ends at
//                    once before it, as by Task Manager or a shutdown;
//                    what=torn:b:kill or torn:b:short: call n, a WriteFile
//                    to a file, writes only its first b bytes, then the
//                    process ends, or the call returns that count
//   FAULT_LIST=1     log "wraps NAME" for each import wrapped, at start
#include <windows.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// How a process ended by the sweep's "kill" exits: as a shell reports a
// Linux process killed by SIGKILL.
constexpr UINT KilledStatus = 137;

decltype(&CreateFileW) realCreateFileW = nullptr;
decltype(&WriteFile) realWriteFile = nullptr;
decltype(&SetFilePointerEx) realSetFilePointerEx = nullptr;
decltype(&GetFileType) realGetFileType = nullptr;

HANDLE logFile = INVALID_HANDLE_VALUE;
long calls = 0;
long failAt = 0;
enum class Fault { Error, Kill, TornKill, TornShort } fault = Fault::Error;
DWORD failError = 0;
DWORD tornBytes = 0;

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* format, ...) {
    if (logFile == INVALID_HANDLE_VALUE) {
        return;
    }
    std::array<char, 512> line{};
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(line.data(), line.size() - 1, format, args);
    va_end(args);
    if (length <= 0) {
        return;
    }
    const DWORD size = static_cast<DWORD>(std::strlen(line.data()));
    line[size] = '\n';
    DWORD written = 0;
    realWriteFile(logFile, line.data(), size + 1, &written, nullptr);
}

[[noreturn]] void Kill() {
    TerminateProcess(GetCurrentProcess(), KilledStatus);
    std::abort();
}

// Numbers and logs the call; true when it is to fail, with its error set.
// A kill ends the process here.
bool Fails(const char* name) {
    ++calls;
    Log("call %ld %s", calls, name);
    if (calls != failAt || fault == Fault::TornKill || fault == Fault::TornShort) {
        return false;
    }
    if (fault == Fault::Kill) {
        Kill();
    }
    Log("failed call %ld %s", calls, name);
    SetLastError(failError);
    return true;
}

// Whether this call is the one to be torn.
bool Tears() { return calls == failAt && (fault == Fault::TornKill || fault == Fault::TornShort); }

void* AsPointer(HANDLE handle) { return handle; }

// The wrappers: each fails as its function does, with the value that
// tells its caller it failed.
HANDLE WINAPI FaultyCreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                DWORD disposition, DWORD flags, HANDLE model) {
    if (Fails("CreateFileW")) {
        return INVALID_HANDLE_VALUE;
    }
    const HANDLE file = realCreateFileW(name, access, share, security, disposition, flags, model);
    if (file != INVALID_HANDLE_VALUE && (access & GENERIC_WRITE) != 0) {
        Log("CreateFileW %p rw %#lx %#lx", AsPointer(file), static_cast<unsigned long>(access),
            static_cast<unsigned long>(share));
    } else if (file != INVALID_HANDLE_VALUE) {
        Log("CreateFileW %p look %#lx %#lx", AsPointer(file), static_cast<unsigned long>(access),
            static_cast<unsigned long>(flags));
    }
    return file;
}

BOOL WINAPI FaultyWriteFile(HANDLE file, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped) {
    if (Fails("WriteFile")) {
        return FALSE;
    }
    if (realGetFileType(file) == FILE_TYPE_DISK) {
        LARGE_INTEGER at{};
        realSetFilePointerEx(file, LARGE_INTEGER{}, &at, FILE_CURRENT);
        Log("WriteFile %p %lld %lu", AsPointer(file), static_cast<long long>(at.QuadPart),
            static_cast<unsigned long>(size));
        if (Tears() && tornBytes < size) {
            const BOOL wrote = realWriteFile(file, data, tornBytes, written, overlapped);
            if (fault == Fault::TornKill) {
                Kill();
            }
            return wrote;
        }
    }
    return realWriteFile(file, data, size, written, overlapped);
}

template <auto& Real, typename... Args>
BOOL Logged(const char* name, HANDLE file, Args... args) {
    const BOOL done = Real(file, args...);
    Log("%s %p %d", name, AsPointer(file), done != FALSE ? 0 : static_cast<int>(GetLastError()));
    return done;
}

decltype(&FlushFileBuffers) realFlushFileBuffers = nullptr;
BOOL WINAPI FaultyFlushFileBuffers(HANDLE file) {
    if (Fails("FlushFileBuffers")) {
        return FALSE;
    }
    return Logged<realFlushFileBuffers>("FlushFileBuffers", file);
}

decltype(&SetFileInformationByHandle) realSetFileInformationByHandle = nullptr;
BOOL WINAPI FaultySetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info,
                                             DWORD size) {
    if (Fails("SetFileInformationByHandle")) {
        return FALSE;
    }
    return Logged<realSetFileInformationByHandle>("SetFileInformationByHandle", file, kind, info, size);
}

decltype(&CloseHandle) realCloseHandle = nullptr;
BOOL WINAPI FaultyCloseHandle(HANDLE handle) {
    if (Fails("CloseHandle")) {
        return FALSE;
    }
    return Logged<realCloseHandle>("CloseHandle", handle);
}

decltype(&ReadFile) realReadFile = nullptr;
BOOL WINAPI FaultyReadFile(HANDLE file, LPVOID data, DWORD size, LPDWORD read, LPOVERLAPPED overlapped) {
    return Fails("ReadFile") ? FALSE : realReadFile(file, data, size, read, overlapped);
}

BOOL WINAPI FaultySetFilePointerEx(HANDLE file, LARGE_INTEGER to, PLARGE_INTEGER at, DWORD from) {
    return Fails("SetFilePointerEx") ? FALSE : realSetFilePointerEx(file, to, at, from);
}

decltype(&GetFileSizeEx) realGetFileSizeEx = nullptr;
BOOL WINAPI FaultyGetFileSizeEx(HANDLE file, PLARGE_INTEGER size) {
    return Fails("GetFileSizeEx") ? FALSE : realGetFileSizeEx(file, size);
}

DWORD WINAPI FaultyGetFileType(HANDLE file) {
    return Fails("GetFileType") ? FILE_TYPE_UNKNOWN : realGetFileType(file);
}

decltype(&GetFileInformationByHandleEx) realGetFileInformationByHandleEx = nullptr;
BOOL WINAPI FaultyGetFileInformationByHandleEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info,
                                               DWORD size) {
    return Fails("GetFileInformationByHandleEx") ? FALSE
                                                 : realGetFileInformationByHandleEx(file, kind, info, size);
}

decltype(&GetFileInformationByHandle) realGetFileInformationByHandle = nullptr;
BOOL WINAPI FaultyGetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information) {
    return Fails("GetFileInformationByHandle") ? FALSE : realGetFileInformationByHandle(file, information);
}

decltype(&GetFullPathNameW) realGetFullPathNameW = nullptr;
DWORD WINAPI FaultyGetFullPathNameW(LPCWSTR name, DWORD size, LPWSTR full, LPWSTR* part) {
    return Fails("GetFullPathNameW") ? 0 : realGetFullPathNameW(name, size, full, part);
}

decltype(&GetFileAttributesW) realGetFileAttributesW = nullptr;
DWORD WINAPI FaultyGetFileAttributesW(LPCWSTR name) {
    return Fails("GetFileAttributesW") ? INVALID_FILE_ATTRIBUTES : realGetFileAttributesW(name);
}

decltype(&GetStdHandle) realGetStdHandle = nullptr;
HANDLE WINAPI FaultyGetStdHandle(DWORD which) {
    return Fails("GetStdHandle") ? INVALID_HANDLE_VALUE : realGetStdHandle(which);
}

decltype(&WriteConsoleW) realWriteConsoleW = nullptr;
BOOL WINAPI FaultyWriteConsoleW(HANDLE console, const VOID* text, DWORD size, LPDWORD written,
                                LPVOID reserved) {
    return Fails("WriteConsoleW") ? FALSE : realWriteConsoleW(console, text, size, written, reserved);
}

decltype(&Wow64DisableWow64FsRedirection) realWow64DisableWow64FsRedirection = nullptr;
BOOL WINAPI FaultyWow64DisableWow64FsRedirection(PVOID* old) {
    return Fails("Wow64DisableWow64FsRedirection") ? FALSE : realWow64DisableWow64FsRedirection(old);
}

decltype(&Wow64RevertWow64FsRedirection) realWow64RevertWow64FsRedirection = nullptr;
BOOL WINAPI FaultyWow64RevertWow64FsRedirection(PVOID old) {
    return Fails("Wow64RevertWow64FsRedirection") ? FALSE : realWow64RevertWow64FsRedirection(old);
}

struct Wrapper {
    std::string_view name;
    void* wrapper;
    void** real;
};

template <typename Function>
Wrapper Wrap(std::string_view name, Function wrapper, Function& real) {
    return {name, reinterpret_cast<void*>(wrapper), reinterpret_cast<void**>(&real)};
}

// Made when first asked for: the layer is installed before the other
// static objects are made.
const auto& Wrappers() {
    static const std::array wrappers = {
        Wrap("CreateFileW", &FaultyCreateFileW, realCreateFileW),
        Wrap("WriteFile", &FaultyWriteFile, realWriteFile),
        Wrap("FlushFileBuffers", &FaultyFlushFileBuffers, realFlushFileBuffers),
        Wrap("SetFileInformationByHandle", &FaultySetFileInformationByHandle, realSetFileInformationByHandle),
        Wrap("CloseHandle", &FaultyCloseHandle, realCloseHandle),
        Wrap("ReadFile", &FaultyReadFile, realReadFile),
        Wrap("SetFilePointerEx", &FaultySetFilePointerEx, realSetFilePointerEx),
        Wrap("GetFileSizeEx", &FaultyGetFileSizeEx, realGetFileSizeEx),
        Wrap("GetFileType", &FaultyGetFileType, realGetFileType),
        Wrap("GetFileInformationByHandleEx", &FaultyGetFileInformationByHandleEx,
             realGetFileInformationByHandleEx),
        Wrap("GetFileInformationByHandle", &FaultyGetFileInformationByHandle, realGetFileInformationByHandle),
        Wrap("GetFullPathNameW", &FaultyGetFullPathNameW, realGetFullPathNameW),
        Wrap("GetFileAttributesW", &FaultyGetFileAttributesW, realGetFileAttributesW),
        Wrap("GetStdHandle", &FaultyGetStdHandle, realGetStdHandle),
        Wrap("WriteConsoleW", &FaultyWriteConsoleW, realWriteConsoleW),
        Wrap("Wow64DisableWow64FsRedirection", &FaultyWow64DisableWow64FsRedirection,
             realWow64DisableWow64FsRedirection),
        Wrap("Wow64RevertWow64FsRedirection", &FaultyWow64RevertWow64FsRedirection,
             realWow64RevertWow64FsRedirection),
    };
    return wrappers;
}

const Wrapper* WrapperOf(std::string_view name) {
    for (const Wrapper& wrapper : Wrappers()) {
        if (wrapper.name == name) {
            return &wrapper;
        }
    }
    return nullptr;
}

void ReadSettings() {
    std::array<char, MAX_PATH> value{};
    if (GetEnvironmentVariableA("FAULT_AT", value.data(), value.size()) > 0) {
        char* rest = nullptr;
        failAt = std::strtol(value.data(), &rest, 10);
        const std::string_view what = *rest == ':' ? rest + 1 : "";
        if (what == "kill") {
            fault = Fault::Kill;
        } else if (what.starts_with("torn:")) {
            tornBytes = static_cast<DWORD>(std::strtoul(what.data() + 5, &rest, 10));
            fault = std::string_view(rest) == ":kill" ? Fault::TornKill : Fault::TornShort;
        } else {
            failError = static_cast<DWORD>(std::strtoul(what.data(), nullptr, 10));
        }
    }
    // A Linux path is taken on wine's drive for the root.
    std::array<char, MAX_PATH> path{};
    const DWORD length = GetEnvironmentVariableA("FAULT_LOG", value.data(), value.size());
    if (length > 0 && length < value.size()) {
        std::snprintf(path.data(), path.size(), "%s%s", value[0] == '/' ? "Z:" : "", value.data());
        logFile = CreateFileA(path.data(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
}

// Points each of the program's kernel32 imports that has a wrapper at it,
// keeping the real function for the wrapper to call.
void WrapImports() {
    const bool list = GetEnvironmentVariableA("FAULT_LIST", nullptr, 0) > 0;
    auto* base = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto* dll = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         dll->Name != 0; ++dll) {
        if (_stricmp(reinterpret_cast<const char*>(base + dll->Name), "kernel32.dll") != 0) {
            continue;
        }
        auto* name = reinterpret_cast<IMAGE_THUNK_DATA*>(base + dll->OriginalFirstThunk);
        auto* slot = reinterpret_cast<IMAGE_THUNK_DATA*>(base + dll->FirstThunk);
        for (; name->u1.AddressOfData != 0; ++name, ++slot) {
            if (IMAGE_SNAP_BY_ORDINAL(name->u1.Ordinal)) {
                continue;
            }
            const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + name->u1.AddressOfData);
            const Wrapper* wrapper = WrapperOf(reinterpret_cast<const char*>(byName->Name));
            if (wrapper == nullptr) {
                continue;
            }
            DWORD was = 0;
            if (VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, PAGE_READWRITE, &was) == FALSE) {
                std::abort();
            }
            // The slot holds the function's address as an integer.
            *wrapper->real = reinterpret_cast<void*>(slot->u1.Function);  // NOLINT(performance-no-int-to-ptr)
            slot->u1.Function = reinterpret_cast<ULONG_PTR>(wrapper->wrapper);
            VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, was, &was);
            if (list) {
                Log("wraps %s", wrapper->name.data());
            }
        }
    }
    for (const Wrapper& wrapper : Wrappers()) {
        if (*wrapper.real == nullptr) {
            // Not imported by the program: the wrapper still needs the
            // real one, for its own use.
            *wrapper.real = reinterpret_cast<void*>(
                GetProcAddress(GetModuleHandleW(L"kernel32.dll"), wrapper.name.data()));
        }
    }
}

// Before main, and before any of the program's own static objects: the
// settings first, then the imports, so that nothing the layer does
// itself is numbered.
struct Install {
    Install() {
        realWriteFile = &WriteFile;
        ReadSettings();
        WrapImports();
    }
} install __attribute__((init_priority(101)));

}  // namespace
