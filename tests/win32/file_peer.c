/* Another program at a file, for the command's tests under Wine:
 *
 *   file_peer PATH read|write   holds it open, as a viewer (reading, shared
 *                               for reading and writing) or an editor
 *                               (writing, shared for reading) would; prints
 *                               "held" once it is, and keeps it until its
 *                               standard input ends
 *   file_peer PATH short        prints the file's short (8.3) name, as the
 *                               system gives it, in UTF-8
 *   file_peer PATH append PROGRAM [ARGUMENTS...]
 *                               runs the program with its standard output
 *                               the file, opened at its end as cmd's >> opens
 *                               it, and its own standard input and error;
 *                               outlives a Ctrl-C, which is the program's,
 *                               and ends with the program's exit status
 *   file_peer PATH feed PROGRAM [ARGUMENTS...]
 *                               runs the program with its standard input a
 *                               pipe of this process's making, as cmd's |
 *                               makes one, into which it writes the file's
 *                               bytes and which it then keeps open, quiet,
 *                               until the program ends; its standard output
 *                               and error are this one's; ends with the
 *                               program's exit status
 *   file_peer PATH from OFFSET PROGRAM [ARGUMENTS...]
 *                               runs the program with its standard input the
 *                               file, opened as cmd's < opens it and OFFSET
 *                               bytes in, as a program that read that much
 *                               leaves it; ends with the program's exit
 *                               status */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

static BOOL WINAPI Outlive(DWORD event) {
    (void)event;
    return TRUE;
}

/* The program's command line, each argument from argv[first] on quoted. */
static wchar_t* CommandLine(int argc, wchar_t** argv, int first) {
    static wchar_t line[32768];
    line[0] = 0;
    for (int i = first; i < argc; ++i) {
        wcscat(line, L"\"");
        wcscat(line, argv[i]);
        wcscat(line, i + 1 < argc ? L"\" " : L"\"");
    }
    return line;
}

/* Runs the program of argv[first] on with these standard handles (NULL:
 * this process's own), and gives its exit status once it ends, or 66 when
 * it cannot be started. `started`, when given, runs once it has. */
static int RunWith(int argc, wchar_t** argv, int first, HANDLE in, HANDLE out, void (*started)(void)) {
    STARTUPINFOW start;
    memset(&start, 0, sizeof start);
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = in != NULL ? in : GetStdHandle(STD_INPUT_HANDLE);
    start.hStdOutput = out != NULL ? out : GetStdHandle(STD_OUTPUT_HANDLE);
    start.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process;
    if (!CreateProcessW(NULL, CommandLine(argc, argv, first), NULL, NULL, TRUE, 0, NULL, NULL, &start, &process))
        return 66;
    if (started != NULL) started();
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    return (int)status;
}

/* The file opened for the program to inherit, at `at` bytes from its start
 * or, with at negative, at its end; INVALID_HANDLE_VALUE on failure. */
static HANDLE Inherited(const wchar_t* path, DWORD access, LONGLONG at) {
    SECURITY_ATTRIBUTES inherited = {sizeof inherited, NULL, TRUE};
    HANDLE file = CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited, OPEN_EXISTING, 0, NULL);
    LARGE_INTEGER offset;
    offset.QuadPart = at < 0 ? 0 : at;
    if (file != INVALID_HANDLE_VALUE && !SetFilePointerEx(file, offset, NULL, at < 0 ? FILE_END : FILE_BEGIN)) {
        CloseHandle(file);
        return INVALID_HANDLE_VALUE;
    }
    return file;
}

static struct {
    HANDLE pipe;
    HANDLE readEnd;
    char* data;
    DWORD size;
} g_feed;

static DWORD WINAPI Feed(void* unused) {
    (void)unused;
    DWORD written = 0;
    WriteFile(g_feed.pipe, g_feed.data, g_feed.size, &written, NULL);
    return 0;
}

/* Once the program holds the pipe's read end: this process's copy goes,
 * and the bytes go in. */
static void StartFeeding(void) {
    CloseHandle(g_feed.readEnd);
    CreateThread(NULL, 0, Feed, NULL, 0, NULL);
}

static int FeedFrom(int argc, wchar_t** argv) {
    HANDLE file = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    LARGE_INTEGER size = {{0, 0}};
    if (file == INVALID_HANDLE_VALUE || !GetFileSizeEx(file, &size) || size.QuadPart > (1 << 28)) return 65;
    g_feed.size = (DWORD)size.QuadPart;
    g_feed.data = (char*)malloc(g_feed.size + 1);
    DWORD got = 0;
    if (g_feed.data == NULL || !ReadFile(file, g_feed.data, g_feed.size, &got, NULL) || got != g_feed.size)
        return 65;
    CloseHandle(file);
    SECURITY_ATTRIBUTES inherited = {sizeof inherited, NULL, TRUE};
    if (!CreatePipe(&g_feed.readEnd, &g_feed.pipe, &inherited, 0)) return 65;
    SetHandleInformation(g_feed.pipe, HANDLE_FLAG_INHERIT, 0);
    /* ExitProcess, not a return: the feeding thread may still wait on the pipe. */
    ExitProcess((UINT)RunWith(argc, argv, 3, g_feed.readEnd, NULL, StartFeeding));
}

static int Append(int argc, wchar_t** argv) {
    HANDLE file = Inherited(argv[1], GENERIC_WRITE, -1);
    if (file == INVALID_HANDLE_VALUE) return 65;
    SetConsoleCtrlHandler(Outlive, TRUE);
    return RunWith(argc, argv, 3, NULL, file, NULL);
}

static int From(int argc, wchar_t** argv) {
    HANDLE file = Inherited(argv[1], GENERIC_READ, _wtoi64(argv[3]));
    if (file == INVALID_HANDLE_VALUE) return 65;
    return RunWith(argc, argv, 4, file, NULL, NULL);
}

int wmain(int argc, wchar_t** argv) {
    if (argc >= 4 && wcscmp(argv[2], L"append") == 0) return Append(argc, argv);
    if (argc >= 4 && wcscmp(argv[2], L"feed") == 0) return FeedFrom(argc, argv);
    if (argc >= 5 && wcscmp(argv[2], L"from") == 0) return From(argc, argv);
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
