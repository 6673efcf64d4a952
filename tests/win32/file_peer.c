/* Another program at a file, for the command's tests under Wine:
 *
 *   file_peer PATH read|write   holds it open, as a viewer (reading, shared
 *                               for reading and writing) or an editor
 *                               (writing, shared for reading) would; prints
 *                               "held" once it is, and keeps it until its
 *                               standard input ends
 *   file_peer PATH short        prints the file's short (8.3) name, as the
 *                               system gives it, in UTF-8 */
#include <windows.h>

#include <stdio.h>
#include <string.h>
#include <wchar.h>

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) return 64;
    if (wcscmp(argv[2], L"short") == 0) {
        wchar_t name[4096];
        char text[4 * 4096];
        const DWORD n = GetShortPathNameW(argv[1], name, 4096);
        if (n == 0 || n >= 4096) return 1;
        if (WideCharToMultiByte(CP_UTF8, 0, name, -1, text, sizeof text, NULL, NULL) <= 0) return 1;
        printf("%s\n", text);
        return 0;
    }
    const int writing = wcscmp(argv[2], L"write") == 0;
    HANDLE file = CreateFileW(argv[1], writing ? GENERIC_WRITE : GENERIC_READ,
                              writing ? FILE_SHARE_READ : FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                              0, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        printf("error %lu\n", GetLastError());
        return 1;
    }
    printf("held\n");
    fflush(stdout);
    char line[64];
    while (fgets(line, sizeof line, stdin) != NULL) {
    }
    CloseHandle(file);
    return 0;
}
