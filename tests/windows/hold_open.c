/* Holds a file open, as a player or a recorder would, so that the tests can
 * show the Windows program refusing a file in use. Usage: hold_open FILE.
 * Prints "held" once the file is open and keeps it open until its standard
 * input ends. */
#include <windows.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        return 2;
    }
    HANDLE file = CreateFileA(argv[1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        return 1;
    }
    DWORD count = 0;
    const BOOL told = WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "held\n", 5, &count, NULL);
    char buffer[64];
    while (told && ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &count, NULL) &&
           count > 0) {
    }
    CloseHandle(file);
    return told ? 0 : 1;
}
