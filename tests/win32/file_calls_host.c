/* VeltranoNet.dll, the .NET package's file calls, called as the assembly
 * calls it on Windows, under Wine: UTF-16 paths, the reason and the kind of
 * system error back for each failure, and nothing but the file's own name
 * written.
 *
 *   file_calls_host PATH_OF_VELTRANONET.DLL WORK_DIR */
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

/* The two paths are input then output. The key and both text buffers are each followed by their
   size, and the two int32_t pointers receive a code and the kind of system error. GetProcAddress
   checks no types, so this must match the export exactly. */
typedef int32_t(__cdecl* TransformFile)(const wchar_t*, const wchar_t*, const uint8_t*, int32_t, int32_t,
                                        int32_t*, int32_t*, char*, int32_t, char*, int32_t);

static int failures;
static TransformFile transform;
static const uint8_t key[] = {7, 0, 255, 3};

/* The library's numbers: flags, results (16 + the writer's reason) and
 * kinds of system error. */
enum { kEncrypt = 1, kOverwrite = 2 };
enum { kOpenInput = 16, kSameFile = 16 + 3, kExists = 16 + 5, kOpenDirectory = 16 + 7, kCreateTemporary = 16 + 8 };
enum { kNotFound = 1 };

/* A failed check is counted and the run goes on, so one run reports every mismatch. */
static void Check(int ok, const char* what) {
    if (ok) return;
    printf("check failed: %s\n", what);
    ++failures;
}

static int Call(const wchar_t* in, const wchar_t* out, int flags, int32_t* condition) {
    /* Preset to -1, so a kind the library leaves unwritten cannot pass for kNotFound or for one
       from an earlier call. */
    int32_t code = -1, kind = -1;
    char words[256], text[256];
    const int result = transform(in, out, key, sizeof key, flags, &code, &kind, words, sizeof words, text, sizeof text);
    /* Refusals the checks expect are printed here too; only "check failed" lines mean trouble. */
    if (result != 0) printf("  %d: %s (%s)\n", result, words, text);
    if (condition) *condition = kind;
    return result;
}

static void Write(const wchar_t* path, const char* bytes, DWORD n) {
    HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    DWORD written = 0;
    Check(h != INVALID_HANDLE_VALUE && WriteFile(h, bytes, n, &written, NULL) && written == n, "a file is written");
    CloseHandle(h);
}

/* Gives the bytes read, or (DWORD)-1 if the file cannot be opened, which never equals the 53 bytes
   the checks expect. */
static DWORD Read(const wchar_t* path, char* into, DWORD capacity) {
    HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    DWORD n = 0;
    if (h == INVALID_HANDLE_VALUE) return (DWORD)-1;
    ReadFile(h, into, capacity, &n, NULL);
    CloseHandle(h);
    return n;
}

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) return 2;
    HMODULE library = LoadLibraryW(argv[1]);
    FARPROC entry = library ? GetProcAddress(library, "VeltranoNet_TransformFile") : NULL;
    /* FARPROC to the entry's own type, through memcpy: ISO C has no cast between them. */
    if (entry) memcpy(&transform, &entry, sizeof transform);
    /* Still null if either the load or the lookup failed, so one test covers both. */
    if (!transform) {
        printf("VeltranoNet.dll or its export is missing (error %lu)\n", GetLastError());
        return 1;
    }
    wchar_t dir[MAX_PATH], plain[MAX_PATH], cipher[MAX_PATH], back[MAX_PATH], missing[MAX_PATH];
    wchar_t deep[MAX_PATH], longName[MAX_PATH + 300];
    swprintf(dir, MAX_PATH, L"%ls\\file-calls", argv[2]);
    /* Parent first, as CreateDirectoryW makes one level at a time. A folder left by an earlier run
       is fine, so the results are ignored. */
    CreateDirectoryW(argv[2], NULL);
    CreateDirectoryW(dir, NULL);
    swprintf(plain, MAX_PATH, L"%ls\\plain", dir);
    /* Latin and Cyrillic letters together, so passing the name through a single Western or
       Cyrillic ANSI code page would lose some. */
    swprintf(cipher, MAX_PATH, L"%ls\\Z\u00fcrich \u0444\u0430\u0439\u043b.vt", dir);
    swprintf(back, MAX_PATH, L"%ls\\back", dir);
    swprintf(missing, MAX_PATH, L"%ls\\none", dir);
    swprintf(deep, MAX_PATH, L"%ls\\none\\out", dir);
    /* The first two calls do not set kOverwrite, so outputs left by an earlier run would make them
       end in kExists. */
    DeleteFileW(cipher);
    DeleteFileW(back);
    static const char data[] = "A file for the .NET package's file calls, under Wine.";
    const DWORD size = sizeof data - 1;
    Write(plain, data, size);

    char got[256], first[256];
    Check(Call(plain, cipher, kEncrypt, NULL) == 0, "a new output, a Unicode name");
    const DWORD n = Read(cipher, first, sizeof first);
    Check(n == size && memcmp(first, data, size) != 0, "the ciphertext, as long as the input");
    Check(Call(cipher, back, 0, NULL) == 0 && Read(back, got, sizeof got) == size && memcmp(got, data, size) == 0,
          "decrypted back");

    int32_t kind = 0;
    Check(Call(plain, back, kEncrypt, NULL) == kExists, "an existing output is refused without overwrite");
    Check(Read(back, got, sizeof got) == size && memcmp(got, data, size) == 0, "and left as it was");
    /* back exists by now and kOverwrite is not set, so kOpenInput rather than kExists shows that
       the missing input is reported first. */
    Check(Call(missing, back, kEncrypt, &kind) == kOpenInput && kind == kNotFound,
          "a missing input, whatever the output, is not found");
    /* The missing folder may show up when it is opened or when the temporary file is created in
       it, so either result passes. */
    const int folder = Call(plain, deep, kEncrypt, &kind);
    Check((folder == kOpenDirectory || folder == kCreateTemporary) && kind == kNotFound,
          "a missing output folder is not found");
    /* With kOverwrite set, kExists cannot be what stops this call. */
    Check(Call(plain, plain, kEncrypt | kOverwrite, NULL) == kSameFile, "the output is the input");
    /* Comparing with first relies on the same key and input giving the same ciphertext each time. */
    Check(Call(plain, back, kEncrypt | kOverwrite, NULL) == 0 && Read(back, got, sizeof got) == size &&
              memcmp(got, first, size) == 0,
          "overwrite replaces it with the ciphertext");

    /* A 255-character name, the longest a folder holds. */
    swprintf(longName, MAX_PATH + 300, L"%ls\\", dir);
    /* The prefix ends in "\file-calls\", at least 12 characters, so with 255 more the path is 267
       or longer, past MAX_PATH (260). */
    const size_t at = wcslen(longName);
    for (int i = 0; i < 255; ++i) longName[at + i] = L'n';
    longName[at + 255] = 0;
    Check(Call(plain, longName, kEncrypt | kOverwrite, NULL) == 0 && Read(longName, got, sizeof got) == size &&
              memcmp(got, first, size) == 0,
          "a 255-character name");

    printf(failures == 0 ? "all checks passed\n" : "%d checks failed\n", failures);
    return failures == 0 ? 0 : 1;
}
