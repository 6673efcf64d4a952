/* A host as Visual Studio builds one: compiled in MSVC mode, no C runtime
 * and no Windows SDK, only veltrano.h and the few kernel32 functions it
 * declares itself, linked with the MSVC-style linker's defaults (SafeSEH on
 * x86) against the shipped Veltrano.lib. It checks that the import library
 * binds every export to the DLL's entry by name and by ordinal, round-trips
 * data through a slot cut at many points, the one-shot calls and the file
 * calls, and on x86 that every call leaves the stack pointer where it was. */
#include "veltrano.h"

typedef void* Handle;
typedef int (*AnyProc)(void);
#define WINAPI __stdcall
#define IMPORT __declspec(dllimport)
IMPORT Handle WINAPI GetModuleHandleA(const char* name);
IMPORT AnyProc WINAPI GetProcAddress(Handle module, const char* name);
IMPORT Handle WINAPI GetStdHandle(unsigned long which);
IMPORT int WINAPI WriteFile(Handle file, const void* data, unsigned long size,
                            unsigned long* written, void* overlapped);
IMPORT Handle WINAPI CreateFileA(const char* path, unsigned long access, unsigned long share,
                                 void* security, unsigned long disposition, unsigned long flags,
                                 Handle templateFile);
IMPORT int WINAPI ReadFile(Handle file, void* data, unsigned long size, unsigned long* read,
                           void* overlapped);
IMPORT int WINAPI CloseHandle(Handle handle);
IMPORT int WINAPI DeleteFileA(const char* path);
IMPORT unsigned long WINAPI GetTempPathA(unsigned long size, char* buffer);
IMPORT unsigned long WINAPI GetCurrentProcessId(void);
IMPORT __declspec(noreturn) void WINAPI ExitProcess(unsigned int code);

#define STD_OUTPUT_HANDLE ((unsigned long)-11)
#define GENERIC_READ 0x80000000ul
#define GENERIC_WRITE 0x40000000ul
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define INVALID_HANDLE ((Handle)(__INTPTR_TYPE__)-1)

static int failures;

/* The compiler may still turn a loop into a call of these, and there is no
 * C runtime to supply them. */
void* memset(void* to, int value, __SIZE_TYPE__ n);
void* memcpy(void* to, const void* from, __SIZE_TYPE__ n);
void* memset(void* to, int value, __SIZE_TYPE__ n) {
    unsigned char* p = (unsigned char*)to;
    while (n-- > 0) *p++ = (unsigned char)value;
    return to;
}
void* memcpy(void* to, const void* from, __SIZE_TYPE__ n) {
    unsigned char* p = (unsigned char*)to;
    const unsigned char* q = (const unsigned char*)from;
    while (n-- > 0) *p++ = *q++;
    return to;
}

static unsigned Length(const char* s) {
    unsigned n = 0;
    while (s[n] != 0) ++n;
    return n;
}

static void Print(const char* s) {
    unsigned long written;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), s, Length(s), &written, 0);
}

static void Fail(const char* what, int line) {
    char digits[12];
    int i = 11;
    digits[i] = 0;
    do {
        digits[--i] = (char)('0' + line % 10);
        line /= 10;
    } while (line > 0);
    Print("msvc_host.c:");
    Print(digits + i);
    Print(": check failed: ");
    Print(what);
    Print("\r\n");
    ++failures;
}
#define CHECK(cond) ((cond) ? (void)0 : Fail(#cond, __LINE__))

static int Same(const unsigned char* a, const unsigned char* b, int n) {
    int i;
    for (i = 0; i < n; ++i)
        if (a[i] != b[i]) return 0;
    return 1;
}

/* Every call to the DLL goes through CALL: on x86 it compares the stack
 * pointer before and after, which differs when a callee does not pop its
 * arguments as stdcall requires. */
#if defined(_M_IX86)
static unsigned StackPointer(void) {
    unsigned sp;
    __asm__ volatile("movl %%esp, %0" : "=r"(sp));
    return sp;
}
#define CALL(result, call)                                           \
    do {                                                             \
        unsigned before_ = StackPointer();                           \
        result = call;                                               \
        if (StackPointer() != before_) Fail("stack pointer moved: " #call, __LINE__); \
    } while (0)
#else
#define CALL(result, call) (result = call)
#endif

/* The address the import library bound, by name and by ordinal. */
static void CheckResolution(void) {
    static const char* const names[11] = {
        "Veltrano_GetVersion",     "Veltrano_GetDevelopmentVersion", "Veltrano_GetCopyright",
        "Veltrano_CreateKeyStream", "Veltrano_ReleaseKeyStream",     "Veltrano_EncryptionS",
        "Veltrano_DecryptionS",    "Veltrano_Encryption",            "Veltrano_Decryption",
        "Veltrano_FileEncryption", "Veltrano_FileDecryption"};
    AnyProc bound[11];
    Handle dll = GetModuleHandleA("Veltrano.dll");
    int i;
    bound[0] = (AnyProc)Veltrano_GetVersion;
    bound[1] = (AnyProc)Veltrano_GetDevelopmentVersion;
    bound[2] = (AnyProc)Veltrano_GetCopyright;
    bound[3] = (AnyProc)Veltrano_CreateKeyStream;
    bound[4] = (AnyProc)Veltrano_ReleaseKeyStream;
    bound[5] = (AnyProc)Veltrano_EncryptionS;
    bound[6] = (AnyProc)Veltrano_DecryptionS;
    bound[7] = (AnyProc)Veltrano_Encryption;
    bound[8] = (AnyProc)Veltrano_Decryption;
    bound[9] = (AnyProc)Veltrano_FileEncryption;
    bound[10] = (AnyProc)Veltrano_FileDecryption;
    CHECK(dll != 0);
    if (dll == 0) return;
    for (i = 0; i < 11; ++i) {
        AnyProc byName = GetProcAddress(dll, names[i]);
        AnyProc byOrdinal = GetProcAddress(dll, (const char*)(__UINTPTR_TYPE__)(i + 1));
        if (byName == 0 || byName != byOrdinal || byName != bound[i]) Fail(names[i], __LINE__);
    }
    {
        /* The header's pointer type, called by ordinal. */
        Veltrano_GetVersionFn version = (Veltrano_GetVersionFn)GetProcAddress(dll, (const char*)1);
        const char* text;
        CALL(text, version());
        CHECK(text == Veltrano_GetVersion());
    }
}

#define DATA 517

/* The file at path holds exactly the DATA bytes of expected; scratch takes
 * one byte more, to see a file that is too long. */
static int HoldsExactly(const char* path, const unsigned char* expected, unsigned char* scratch) {
    unsigned long done = 0;
    Handle file = CreateFileA(path, GENERIC_READ, 0, 0, OPEN_EXISTING, 0, 0);
    if (file == INVALID_HANDLE) return 0;
    ReadFile(file, scratch, DATA + 1, &done, 0);
    CloseHandle(file);
    return done == DATA && Same(scratch, expected, DATA);
}

static void CheckRoundTrips(const char* dir) {
    static const unsigned char key[19] = {'m', 's', 'v', 'c', 0, 'k', 'e', 'y', 1, 2,
                                          3, 4, 5, 6, 7, 8, 9, 250, 255};
    static unsigned char plain[DATA], whole[DATA], sliced[DATA], back[DATA], read[DATA + 1];
    static const int cuts[] = {1, 2, 3, 4, 5, 7, 8, 13, 64, 1, 255};
    char in[300], out[300], again[300];
    unsigned n = Length(dir), i;
    int r, at, c;
    Handle file;
    unsigned long done = 0;
    for (i = 0; i < DATA; ++i) plain[i] = (unsigned char)(i * 31 + 7);

    CALL(r, Veltrano_Encryption(plain, whole, key, DATA, 19));
    CHECK(r == VELTRANO_OK);
    CHECK(!Same(plain, whole, DATA));
    CALL(r, Veltrano_Decryption(whole, back, key, DATA, 19));
    CHECK(r == VELTRANO_OK && Same(back, plain, DATA));
    CALL(r, Veltrano_Encryption(plain, back, key, DATA, 0));
    CHECK(r == VELTRANO_KEY_SETUP_FAILED);

    /* The slot at every phase, cut into pieces of many lengths. */
    CALL(r, Veltrano_CreateKeyStream(key, 19, 99));
    CHECK(r == VELTRANO_OK);
    for (at = 0, c = 0; at < DATA; ++c) {
        int piece = cuts[c % (int)(sizeof cuts / sizeof cuts[0])];
        if (piece > DATA - at) piece = DATA - at;
        CALL(r, Veltrano_EncryptionS(plain + at, sliced + at, piece, 99));
        CHECK(r == VELTRANO_OK);
        at += piece;
    }
    CALL(r, Veltrano_ReleaseKeyStream(99));
    CHECK(r == VELTRANO_OK);
    CHECK(Same(sliced, whole, DATA));
    CALL(r, Veltrano_CreateKeyStream(key, 19, 100));
    CHECK(r == VELTRANO_SLOT_OUT_OF_RANGE);
    CALL(r, Veltrano_CreateKeyStream(key, 19, 0));
    CALL(r, Veltrano_DecryptionS(whole, back, 6, 0));
    CALL(r, Veltrano_DecryptionS(whole + 6, back + 6, DATA - 6, 0));
    CHECK(r == VELTRANO_OK && Same(back, plain, DATA));
    CALL(r, Veltrano_ReleaseKeyStream(0));

    /* Files: plain -> out -> again, and again must equal plain. */
    for (i = 0; i < n && i < 200; ++i) in[i] = out[i] = again[i] = dir[i];
    {
        static const char names[3][12] = {"msvc-in.bin", "msvc-ci.bin", "msvc-ba.bin"};
        char* paths[3];
        unsigned id = (unsigned)GetCurrentProcessId(), k, j;
        paths[0] = in;
        paths[1] = out;
        paths[2] = again;
        for (k = 0; k < 3; ++k) {
            char* p = paths[k] + i;
            for (j = 0; j < 11; ++j) *p++ = names[k][j];
            for (j = 0; j < 8; ++j) *p++ = (char)('a' + ((id >> (4 * j)) & 15));
            *p = 0;
        }
    }
    file = CreateFileA(in, GENERIC_WRITE, 0, 0, CREATE_ALWAYS, 0, 0);
    CHECK(file != INVALID_HANDLE);
    if (file == INVALID_HANDLE) return;
    WriteFile(file, plain, DATA, &done, 0);
    CloseHandle(file);
    CHECK(done == DATA);
    CALL(r, Veltrano_FileEncryption(in, out, key, 19));
    CHECK(r == VELTRANO_OK);
    CALL(r, Veltrano_FileDecryption(out, again, key, 19));
    CHECK(r == VELTRANO_OK);
    CHECK(HoldsExactly(out, whole, read));
    CHECK(HoldsExactly(again, plain, read));
    CALL(r, Veltrano_FileEncryption(again, out, key, 0));
    CHECK(r == VELTRANO_FILE_KEY_SETUP_FAILED);
    DeleteFileA(in);
    DeleteFileA(out);
    DeleteFileA(again);
}

/* The entry point: no C runtime start-up runs before it. */
void HostMain(void);
void HostMain(void) {
    char dir[260];
    unsigned long n = GetTempPathA(sizeof dir, dir);
    CHECK(n > 0 && n < 200);
    CheckResolution();
    if (n > 0 && n < 200) CheckRoundTrips(dir);
    Print(failures == 0 ? "all checks passed\r\n" : "checks failed\r\n");
    ExitProcess(failures == 0 ? 0 : 1);
}
