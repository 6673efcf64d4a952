/* A Windows host of Veltrano.dll, written as an application developer would.
 * It is built twice: the load build finds every export with LoadLibraryA and
 * GetProcAddress, the import build links the import library. Both builds then
 * run the same checks: the eleven exports by name and by ordinal, that each
 * callee pops its own arguments, a round trip through every way in, the
 * entry routine, the version resource, and, given the shared vectors file,
 * the DLL's bytes for every vector, one-shot and through a slot. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "veltrano.h"
#include "version.h"

/* Each failed check adds one here and the run goes on. main reads the total twice: after the
   export table, to decide whether calling the exports makes sense, and at the end, for the exit
   code. */
static int failures = 0;

/* A failure is counted but does not leave the function, so code that depends on the condition
   needs its own test after the CHECK, as the thread handle in CheckEntryRoutine has. The condition
   is evaluated exactly once, so a call with side effects, such as creating a slot, may stand
   inside it. */
#define CHECK(cond)                                                      \
    do {                                                                 \
        if (!(cond)) {                                                   \
            printf("%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                  \
        }                                                                \
    } while (0)

/* A common type for storing entries with different signatures in one array. C allows the cast to
   another function pointer type and back; a call has to go through the real signature or through
   CallCounted. */
typedef void (*AnyFn)(void);

/* The header's pointer types, as a LoadLibrary host uses them. */
typedef struct {
    /* In the load build a field is NULL when GetProcAddress does not find the name.
       CheckExportTable counts that as a failure, and main then makes no calls through this table. */
    Veltrano_GetVersionFn GetVersion;
    Veltrano_GetDevelopmentVersionFn GetDevelopmentVersion;
    Veltrano_GetCopyrightFn GetCopyright;
    Veltrano_CreateKeyStreamFn CreateKeyStream;
    Veltrano_ReleaseKeyStreamFn ReleaseKeyStream;
    Veltrano_EncryptionSFn EncryptionS;
    Veltrano_DecryptionSFn DecryptionS;
    Veltrano_EncryptionFn Encryption;
    Veltrano_DecryptionFn Decryption;
    Veltrano_FileEncryptionFn FileEncryption;
    Veltrano_FileDecryptionFn FileDecryption;
} Api;

/* Export order: entry i has ordinal i + 1. */
static const char* const kExportNames[11] = {
    "Veltrano_GetVersion",     "Veltrano_GetDevelopmentVersion", "Veltrano_GetCopyright",
    "Veltrano_CreateKeyStream", "Veltrano_ReleaseKeyStream",     "Veltrano_EncryptionS",
    "Veltrano_DecryptionS",    "Veltrano_Encryption",            "Veltrano_Decryption",
    "Veltrano_FileEncryption", "Veltrano_FileDecryption"};

#if defined(_WIN64)
/* x64 has one calling convention, with the caller owning the stack: the
 * call goes through a typed pointer for its argument count, and there is
 * no stack pointer to compare. Each argument travels as a full register,
 * of which the callee reads the low 32 bits for an int. */
static intptr_t CallCounted(AnyFn fn, int32_t count, const uintptr_t* args, int32_t* espDelta) {
    typedef intptr_t (*Fn0)(void);
    typedef intptr_t (*Fn1)(uintptr_t);
    typedef intptr_t (*Fn3)(uintptr_t, uintptr_t, uintptr_t);
    typedef intptr_t (*Fn4)(uintptr_t, uintptr_t, uintptr_t, uintptr_t);
    typedef intptr_t (*Fn5)(uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t);
    *espDelta = 0;
    /* These are the argument counts that CheckCalleePops uses; a call with another count needs a
       new type and a new case. */
    switch (count) {
        case 0: return ((Fn0)fn)();
        case 1: return ((Fn1)fn)(args[0]);
        case 3: return ((Fn3)fn)(args[0], args[1], args[2]);
        case 4: return ((Fn4)fn)(args[0], args[1], args[2], args[3]);
        case 5: return ((Fn5)fn)(args[0], args[1], args[2], args[3], args[4]);
        /* The nonzero delta makes the caller report an unsupported count, though nothing was
           called. */
        default: *espDelta = -1; return 0;
    }
}
#else
/* Calls fn with count 32-bit arguments (args[0] first), pushed right to
 * left, and returns its EAX. *espDelta gets the stack pointer after the
 * call minus the stack pointer before the arguments were pushed: 0 when the
 * callee removed its arguments, as stdcall requires, -4 * count when it left
 * them. The stack is restored either way. */
intptr_t CallCounted(AnyFn fn, int32_t count, const uintptr_t* args, int32_t* espDelta);
/* With ebp set up, 8(%ebp) is fn, 12 is count, 16 is args and 20 is espDelta. The loop counts ecx
   down, so the last argument is pushed first and args[0] ends on top. With three arguments esp is
   edi - 12 at the call: a callee that pops them returns with esp equal to edi, giving 0, and one
   that does not gives -12. Nothing after the call touches eax, so the callee's result passes
   through. esp must be reset from edi before the pops, or they would take leftover arguments for
   the saved registers. */
__asm__(
    ".text\n"
    ".globl _CallCounted\n"
    "_CallCounted:\n"
    "    pushl %ebp\n"
    "    movl %esp, %ebp\n"
    "    pushl %esi\n"
    "    pushl %edi\n"
    "    movl 12(%ebp), %ecx\n"
    "    movl 16(%ebp), %esi\n"
    "    movl %esp, %edi\n" /* edi is callee-saved: it survives the call */
    "1:  testl %ecx, %ecx\n"
    "    jz 2f\n"
    "    decl %ecx\n"
    "    pushl (%esi,%ecx,4)\n"
    "    jmp 1b\n"
    "2:  call *8(%ebp)\n"
    "    movl %esp, %ecx\n"
    "    subl %edi, %ecx\n"
    "    movl %edi, %esp\n"
    "    movl 20(%ebp), %edx\n"
    "    movl %ecx, (%edx)\n"
    "    popl %edi\n"
    "    popl %esi\n"
    "    popl %ebp\n"
    "    ret\n");
#endif

/* Lets pointers and integers share one args array, each element as wide as a register or stack
   slot. */
static uintptr_t Arg(const void* p) { return (uintptr_t)p; }

/* The step through void (*)(void) keeps GCC's -Wcast-function-type quiet, since it takes that type
   as matching any function. */
static AnyFn Fn(FARPROC p) { return (AnyFn)(void (*)(void))p; }

/* Fills api and fns with the same eleven entries, typed and untyped, and returns the module
   handle. On NULL neither is filled, so the caller must stop there. */
static HMODULE ResolveExports(Api* api, AnyFn fns[11]) {
#ifdef VELTRANO_HOST_IMPORT
    /* The import library binds these; the DLL is loaded with the program. */
    HMODULE dll = GetModuleHandleA("Veltrano.dll");
    /* No casts here, so the compiler checks the header's function declarations against its pointer
       types. */
    api->GetVersion = Veltrano_GetVersion;
    api->GetDevelopmentVersion = Veltrano_GetDevelopmentVersion;
    api->GetCopyright = Veltrano_GetCopyright;
    api->CreateKeyStream = Veltrano_CreateKeyStream;
    api->ReleaseKeyStream = Veltrano_ReleaseKeyStream;
    api->EncryptionS = Veltrano_EncryptionS;
    api->DecryptionS = Veltrano_DecryptionS;
    api->Encryption = Veltrano_Encryption;
    api->Decryption = Veltrano_Decryption;
    api->FileEncryption = Veltrano_FileEncryption;
    api->FileDecryption = Veltrano_FileDecryption;
#else
    /* This takes a reference on the DLL, which main gives back with FreeLibrary at the end. */
    HMODULE dll = LoadLibraryA("Veltrano.dll");
    if (dll == NULL) return NULL;
    api->GetVersion = (Veltrano_GetVersionFn)Fn(GetProcAddress(dll, "Veltrano_GetVersion"));
    api->GetDevelopmentVersion = (Veltrano_GetDevelopmentVersionFn)Fn(GetProcAddress(dll, "Veltrano_GetDevelopmentVersion"));
    api->GetCopyright = (Veltrano_GetCopyrightFn)Fn(GetProcAddress(dll, "Veltrano_GetCopyright"));
    api->CreateKeyStream = (Veltrano_CreateKeyStreamFn)Fn(GetProcAddress(dll, "Veltrano_CreateKeyStream"));
    api->ReleaseKeyStream = (Veltrano_ReleaseKeyStreamFn)Fn(GetProcAddress(dll, "Veltrano_ReleaseKeyStream"));
    api->EncryptionS = (Veltrano_EncryptionSFn)Fn(GetProcAddress(dll, "Veltrano_EncryptionS"));
    api->DecryptionS = (Veltrano_DecryptionSFn)Fn(GetProcAddress(dll, "Veltrano_DecryptionS"));
    api->Encryption = (Veltrano_EncryptionFn)Fn(GetProcAddress(dll, "Veltrano_Encryption"));
    api->Decryption = (Veltrano_DecryptionFn)Fn(GetProcAddress(dll, "Veltrano_Decryption"));
    api->FileEncryption = (Veltrano_FileEncryptionFn)Fn(GetProcAddress(dll, "Veltrano_FileEncryption"));
    api->FileDecryption = (Veltrano_FileDecryptionFn)Fn(GetProcAddress(dll, "Veltrano_FileDecryption"));
#endif
    /* The order must be that of kExportNames, because other code finds an entry as ordinal - 1.
       CheckCalleePops also relies on the first three being the text functions without arguments. */
    fns[0] = (AnyFn)api->GetVersion;
    fns[1] = (AnyFn)api->GetDevelopmentVersion;
    fns[2] = (AnyFn)api->GetCopyright;
    fns[3] = (AnyFn)api->CreateKeyStream;
    fns[4] = (AnyFn)api->ReleaseKeyStream;
    fns[5] = (AnyFn)api->EncryptionS;
    fns[6] = (AnyFn)api->DecryptionS;
    fns[7] = (AnyFn)api->Encryption;
    fns[8] = (AnyFn)api->Decryption;
    fns[9] = (AnyFn)api->FileEncryption;
    fns[10] = (AnyFn)api->FileDecryption;
    return dll;
}

/* Every export by name and by ordinal gives the same entry, and nothing is
 * exported under a decorated name or an ordinal past 11. */
static void CheckExportTable(HMODULE dll, AnyFn fns[11]) {
    int i;
    for (i = 0; i < 11; ++i) {
        AnyFn byName = Fn(GetProcAddress(dll, kExportNames[i]));
        /* MAKEINTRESOURCEA puts the number where the name pointer would go, which GetProcAddress
           reads as an ordinal: i = 3 asks for ordinal 4, Veltrano_CreateKeyStream. */
        AnyFn byOrdinal = Fn(GetProcAddress(dll, MAKEINTRESOURCEA(i + 1)));
        /* The NULL test is needed because three missing entries would compare equal. The
           comparison with fns[i] matters in the import build: the address of a jump stub inside
           the program would differ from the DLL's own entry. */
        if (byName == NULL || byName != byOrdinal || byName != fns[i]) {
            printf("export %d %s: by name %p, by ordinal %p, bound %p\n", i + 1, kExportNames[i],
                   (void*)(uintptr_t)byName, (void*)(uintptr_t)byOrdinal,
                   (void*)(uintptr_t)fns[i]);
            ++failures;
        }
    }
    CHECK(GetProcAddress(dll, MAKEINTRESOURCEA(12)) == NULL);
    /* 32-bit stdcall decoration is an underscore, the name, and the argument bytes: three
       arguments of four bytes give @12. Both spellings are tried, with and without the underscore. */
    CHECK(GetProcAddress(dll, "Veltrano_CreateKeyStream@12") == NULL);
    CHECK(GetProcAddress(dll, "_Veltrano_CreateKeyStream@12") == NULL);
    CHECK(GetProcAddress(dll, "_Veltrano_GetVersion") == NULL);
    CHECK(GetProcAddress(dll, "DllMain") == NULL);
}

/* Returns 1 only when the full size was written. The file is opened without sharing, so it has to
   be closed again before the DLL can open it. */
static int WriteBytes(const char* path, const unsigned char* data, DWORD size) {
    DWORD written = 0;
    HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) return 0;
    WriteFile(file, data, size, &written, NULL);
    CloseHandle(file);
    return written == size;
}

/* Returns the number of bytes read, or (DWORD)-1 if the file cannot be opened, which keeps that
   apart from an empty file. Callers pass a buffer one byte larger than they expect: a file of 103
   bytes gives 103, a longer one gives 104 and fails the comparison. */
static DWORD ReadBytes(const char* path, unsigned char* data, DWORD capacity) {
    DWORD read = 0;
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) return (DWORD)-1;
    ReadFile(file, data, capacity, &read, NULL);
    CloseHandle(file);
    return read;
}

#define DATA_BYTES 103

/* Each export through the counting thunk: it pops its own arguments and
 * gives the expected result. Together the calls round-trip one buffer
 * through a slot, a one-shot call and a file. */
static void CheckCalleePops(AnyFn fns[11], const char* dir) {
    /* The key holds a NUL in the middle, so its length must come from sizeof: 20 bytes less the
       closing NUL is 19, where strlen would stop at 8. */
    static const char key[] = "host key\0with a NUL";
    const uintptr_t keyLength = (uintptr_t)sizeof key - 1;
    unsigned char plain[DATA_BYTES], sliced[DATA_BYTES], whole[DATA_BYTES], back[DATA_BYTES];
    unsigned char fileBytes[DATA_BYTES + 1];
    char inPath[MAX_PATH], outPath[MAX_PATH], backPath[MAX_PATH];
    int i;
    /* Since 7 is odd, the values repeat only after 256 steps. All 103 bytes differ, so a shifted
       or repeated piece shows up in the comparisons. */
    for (i = 0; i < DATA_BYTES; ++i) plain[i] = (unsigned char)(i * 7 + 1);
    snprintf(inPath, sizeof inPath, "%s\\plain.bin", dir);
    snprintf(outPath, sizeof outPath, "%s\\cipher.bin", dir);
    snprintf(backPath, sizeof backPath, "%s\\back.bin", dir);
    CHECK(WriteBytes(inPath, plain, DATA_BYTES));

    {
        /* The rows run in order and build on each other. Slot 7 encrypts plain in pieces of 50 and
           53 bytes, which only match the one-shot result if the slot carries its position from one
           call to the next; the refused slot 100 in between must not disturb anything. Slot 99,
           the highest accepted, then decrypts all of it in one piece. Slots 100 and -1 must be
           refused. Note that the one-shot calls take the data length before the key length. */
        struct {
            int ordinal;
            /* Must equal the export's real argument count: the x86 thunk pushes that many, and the
               x64 version picks the function type by it. */
            int32_t count;
            uintptr_t args[5];
            int32_t expected;
        } calls[] = {
            {4, 3, {Arg(key), keyLength, 7}, VELTRANO_OK},
            {6, 4, {Arg(plain), Arg(sliced), 50, 7}, VELTRANO_OK},
            {6, 4, {Arg(plain + 50), Arg(sliced + 50), DATA_BYTES - 50, 7}, VELTRANO_OK},
            {4, 3, {Arg(key), keyLength, 100}, VELTRANO_SLOT_OUT_OF_RANGE},
            {5, 1, {7}, VELTRANO_OK},
            {4, 3, {Arg(key), keyLength, 99}, VELTRANO_OK},
            {7, 4, {Arg(sliced), Arg(back), DATA_BYTES, 99}, VELTRANO_OK},
            {7, 4, {Arg(sliced), Arg(back), DATA_BYTES, (uintptr_t)-1}, VELTRANO_SLOT_OUT_OF_RANGE},
            {5, 1, {99}, VELTRANO_OK},
            {5, 1, {100}, VELTRANO_SLOT_OUT_OF_RANGE},
            {8, 5, {Arg(plain), Arg(whole), Arg(key), DATA_BYTES, keyLength}, VELTRANO_OK},
            {9, 5, {Arg(whole), Arg(whole), Arg(key), DATA_BYTES, 0}, VELTRANO_KEY_SETUP_FAILED},
            {10, 4, {Arg(inPath), Arg(outPath), Arg(key), keyLength}, VELTRANO_OK},
            {11, 4, {Arg(outPath), Arg(backPath), Arg(key), keyLength}, VELTRANO_OK},
            {11, 4, {Arg(backPath), Arg(outPath), Arg(key), 0}, VELTRANO_FILE_KEY_SETUP_FAILED},
        };
        size_t c;
        for (c = 0; c < sizeof calls / sizeof calls[0]; ++c) {
            /* Starts out nonzero, so a delta that was never stored is reported too. */
            int32_t delta = -1;
            /* Only the low 32 bits are the result: on x64 the upper half of the return register is
               undefined for a function that returns an int. */
            const int32_t result = (int32_t)CallCounted(fns[calls[c].ordinal - 1], calls[c].count,
                                               calls[c].args, &delta);
            if (delta != 0 || result != calls[c].expected) {
                printf("call %u to %s: result %ld (expected %ld), stack pointer moved by %ld\n",
                       (unsigned)c, kExportNames[calls[c].ordinal - 1], (long)result,
                       (long)calls[c].expected, (long)delta);
                ++failures;
            }
        }
    }
    /* Without this, a cipher that merely copied its input would pass every round trip. */
    CHECK(memcmp(sliced, plain, DATA_BYTES) != 0);
    /* Also shows that the refused one-shot decryption, which had whole as both input and output,
       left the buffer alone. */
    CHECK(memcmp(sliced, whole, DATA_BYTES) == 0);
    CHECK(memcmp(back, plain, DATA_BYTES) == 0);
    CHECK(ReadBytes(inPath, fileBytes, sizeof fileBytes) == DATA_BYTES);
    CHECK(ReadBytes(backPath, fileBytes, sizeof fileBytes) == DATA_BYTES &&
          memcmp(fileBytes, plain, DATA_BYTES) == 0);
    /* Clears the previous file's bytes, so the next comparison rests on what the next read
       delivers. */
    memset(fileBytes, 0, sizeof fileBytes);
    /* A failed key setup writes nothing: the ciphertext of the call before stays. */
    CHECK(ReadBytes(outPath, fileBytes, sizeof fileBytes) == DATA_BYTES &&
          memcmp(fileBytes, whole, DATA_BYTES) == 0);

    /* Entries 0 to 2 return text pointers. The thunk hands them back as integers, and they are
       cast back before the comparison with the text for the same index. */
    for (i = 0; i < 3; ++i) {
        int32_t delta = -1;
        const char* text = (const char*)(uintptr_t)CallCounted(fns[i], 0, NULL, &delta);
        const char* expected[3] = {"Veltrano-w Version " VELTRANO_VERSION_SHORT,
                                   "Veltrano-w Ver" VELTRANO_VERSION_SHORT,
                                   "Copyright (C) 2026 The Veltrano developers"};
        CHECK(delta == 0);
        CHECK(text != NULL && strcmp(text, expected[i]) == 0);
    }
    /* The directory must be empty again, or RemoveDirectoryA in main cannot remove it. */
    DeleteFileA(inPath);
    DeleteFileA(outPath);
    DeleteFileA(backPath);
}

/* The same round trip as typed calls, the way a host normally calls. */
static void CheckTypedCalls(const Api* api) {
    static const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0};
    unsigned char plain[DATA_BYTES], streamed[DATA_BYTES], oneShot[DATA_BYTES], back[DATA_BYTES];
    int i;
    for (i = 0; i < DATA_BYTES; ++i) plain[i] = (unsigned char)(255 - i);
    /* The stream is cut after 10 bytes, so the second call, for the other 93, must go on where the
       first stopped. Only then do the bytes equal those of the one-shot call below. */
    CHECK(api->CreateKeyStream(key, 16, 0) == VELTRANO_OK);
    CHECK(api->EncryptionS(plain, streamed, 10, 0) == VELTRANO_OK);
    CHECK(api->EncryptionS(plain + 10, streamed + 10, DATA_BYTES - 10, 0) == VELTRANO_OK);
    CHECK(api->ReleaseKeyStream(0) == VELTRANO_OK);
    CHECK(api->Encryption(plain, oneShot, key, DATA_BYTES, 16) == VELTRANO_OK);
    CHECK(memcmp(streamed, oneShot, DATA_BYTES) == 0);
    CHECK(api->Decryption(oneShot, back, key, DATA_BYTES, 16) == VELTRANO_OK);
    CHECK(memcmp(back, plain, DATA_BYTES) == 0);
    /* Compares the pointers, not the text: repeated calls must return the same address. */
    CHECK(api->GetVersion() == api->GetVersion());
#ifdef VELTRANO_HOST_IMPORT
    /* And straight through the import library's symbols. */
    memset(back, 0, sizeof back);
    /* A newly created slot decrypts the one-shot ciphertext in one piece; back was cleared first,
       so the earlier result cannot satisfy the comparison. */
    CHECK(Veltrano_CreateKeyStream(key, 16, 42) == VELTRANO_OK);
    CHECK(Veltrano_DecryptionS(oneShot, back, DATA_BYTES, 42) == VELTRANO_OK);
    CHECK(Veltrano_ReleaseKeyStream(42) == VELTRANO_OK);
    CHECK(memcmp(back, plain, DATA_BYTES) == 0);
    CHECK(strcmp(Veltrano_GetDevelopmentVersion(), "Veltrano-w Ver" VELTRANO_VERSION_SHORT) == 0);
#endif
}

/* The exit code 7 shows the caller that the thread ran through to its own return. */
static DWORD WINAPI QuietThread(LPVOID unused) {
    (void)unused;
    return 7;
}

/* The entry routine reports success for thread attach and detach (process
 * attach is the successful load itself), and a thread's start and end in
 * the host go through it without harm. */
static void CheckEntryRoutine(HMODULE dll) {
    typedef BOOL(WINAPI * EntryFn)(HINSTANCE, DWORD, LPVOID);
    /* A module handle is the address where the image is mapped, so the PE headers can be read
       straight from it. The entry point below is an offset from the same base. */
    const IMAGE_DOS_HEADER* dos = (const IMAGE_DOS_HEADER*)dll;
    const IMAGE_NT_HEADERS* nt = (const IMAGE_NT_HEADERS*)((const BYTE*)dll + dos->e_lfanew);
    EntryFn entry =
        (EntryFn)((uintptr_t)dll + nt->OptionalHeader.AddressOfEntryPoint);
    DWORD code = 0;
    /* Starting and ending a thread makes the loader notify the loaded DLLs. The bounded wait turns
       a hang in that path into a failed check. */
    HANDLE thread = CreateThread(NULL, 0, QuietThread, NULL, 0, NULL);
    CHECK(thread != NULL);
    if (thread != NULL) {
        CHECK(WaitForSingleObject(thread, 10000) == WAIT_OBJECT_0);
        CHECK(GetExitCodeThread(thread, &code) && code == 7);
        CloseHandle(thread);
    }
#if defined(_WIN64)
    CHECK(nt->FileHeader.Machine == IMAGE_FILE_MACHINE_AMD64);
#else
    CHECK(nt->FileHeader.Machine == IMAGE_FILE_MACHINE_I386);
#endif
    CHECK((nt->FileHeader.Characteristics & IMAGE_FILE_DLL) != 0);
    /* Called directly because the loader ignores the return value of thread notifications, so the
       thread above cannot show it. */
    CHECK(entry(dll, DLL_THREAD_ATTACH, NULL) == TRUE);
    CHECK(entry(dll, DLL_THREAD_DETACH, NULL) == TRUE);
}

/* A block of the version resource: header, key, value and children. */
typedef struct {
    /* One past the block's last byte, without the padding that may follow. All pointers here lead
       into the caller's buffer; nothing is copied. */
    const BYTE* end;
    /* Counted in 16-bit characters when type is 1 (text), in bytes otherwise. */
    WORD valueLength;
    WORD type;
    const WCHAR* key;
    const BYTE* value;
    const BYTE* children;
} VersionBlock;

/* Rounds up to a multiple of four counted from base, not from address zero, because the resource
   pads relative to its own start: offset 6 becomes 8, and 8 stays 8. */
static const BYTE* Align4(const BYTE* base, const BYTE* p) {
    return base + (((size_t)(p - base) + 3) & ~(size_t)3);
}

/* Decodes the block at p and returns 0 if it does not fit before limit or is malformed. Three
   16-bit words come first (length, value length, type), then the key, then the padded value and
   the padded children. */
static int ReadVersionBlock(const BYTE* base, const BYTE* p, const BYTE* limit, VersionBlock* b) {
    const WORD length = *(const WORD*)p;
    const WCHAR* k;
    if (length < 6 || p + length > limit) return 0;
    b->end = p + length;
    b->valueLength = *(const WORD*)(p + 2);
    b->type = *(const WORD*)(p + 4);
    b->key = (const WCHAR*)(p + 6);
    /* The search for the key's NUL stays inside the block; a key without one is refused below. */
    for (k = b->key; (const BYTE*)k < b->end && *k != 0; ++k) {
    }
    if ((const BYTE*)k >= b->end) return 0;
    b->value = Align4(base, (const BYTE*)(k + 1));
    /* Text of 5 characters takes 10 bytes, while a binary value of 52 takes 52. */
    b->children = b->value + (b->type == 1 ? 2u * b->valueLength : b->valueLength);
    if (b->children > b->end) return 0;
    /* A block's length leaves out the padding after its last value. */
    b->children = Align4(base, b->children);
    /* If the last value ends the block at offset 50, alignment gives 52, past the end. Clamping
       makes that an empty list of children. */
    if (b->children > b->end) b->children = b->end;
    return 1;
}

/* Compares a UTF-16 key with a plain one. The loop stops at the first difference, so it does not
   read past the block's NUL; the last test refuses a longer key, as "String" against
   "StringFileInfo". */
static int KeyIs(const VersionBlock* b, const char* key) {
    size_t i;
    for (i = 0; key[i] != 0; ++i)
        if (b->key[i] != (WCHAR)(unsigned char)key[i]) return 0;
    return b->key[i] == 0;
}

/* Children of parent, in order, must have exactly these keys. */
static void CheckChildKeys(const BYTE* base, const VersionBlock* parent, const char* const* keys,
                           int count, const char* what) {
    const BYTE* p = parent->children;
    int n = 0;
    /* A child needs at least its six header bytes; fewer left over end the list. */
    while (p + 6 <= parent->end) {
        VersionBlock child;
        if (!ReadVersionBlock(base, p, parent->end, &child)) break;
        /* One surplus or misplaced child shifts all that follow, so only the first mismatch is
           reported. */
        if (n >= count || !KeyIs(&child, keys[n])) {
            printf("%s: child %d is not %s\n", what, n, n < count ? keys[n] : "(none)");
            ++failures;
            return;
        }
        ++n;
        /* The child's length leaves out its padding, so its end must be aligned to reach the next
           sibling. */
        p = Align4(base, child.end);
    }
    if (n != count) {
        printf("%s: %d children, expected %d\n", what, n, count);
        ++failures;
    }
}

static void CheckVersionResource(HMODULE dll) {
    /* Serves twice: paired by index with kStringValues for the lookups, and as the required order
       of the strings in the table. */
    static const char* const kStringKeys[12] = {
        "Comments",         "CompanyName",  "FileDescription", "FileVersion",
        "InternalName",     "LegalCopyright", "LegalTrademarks", "OriginalFilename",
        "PrivateBuild",     "ProductName",  "ProductVersion",  "SpecialBuild"};
    static const char* const kStringValues[12] = {
        "",         "The Veltrano developers", "Veltrano", VELTRANO_VERSION_RESOURCE, "Veltrano",
        "Copyright (C) 2026 The Veltrano developers", "", "Veltrano.dll", "", "Veltrano", VELTRANO_VERSION_SHORT,
        ""};
    static const char* const kRootKeys[2] = {"StringFileInfo", "VarFileInfo"};
    /* The language and code page in hexadecimal: 0411, and 04b0, which is 1200. The Translation
       value checked below must name the same pair. */
    static const char* const kTableKeys[1] = {"041104b0"};
    static const char* const kVarKeys[1] = {"Translation"};
    /* The query results and the blocks all point into this buffer. A resource larger than it
       counts as a failure. */
    static BYTE info[16384];
    char path[MAX_PATH];
    DWORD handle = 0;
    DWORD size;
    void* value = NULL;
    UINT length = 0;
    int i;

    CHECK(GetModuleFileNameA(dll, path, sizeof path) > 0);
    size = GetFileVersionInfoSizeA(path, &handle);
    CHECK(size > 0 && size <= sizeof info);
    if (size == 0 || size > sizeof info || !GetFileVersionInfoA(path, 0, size, info)) {
        printf("no version resource in %s\n", path);
        ++failures;
        return;
    }

    CHECK(VerQueryValueA(info, "\\", &value, &length) && length == sizeof(VS_FIXEDFILEINFO));
    if (value != NULL && length == sizeof(VS_FIXEDFILEINFO)) {
        const VS_FIXEDFILEINFO* fixed = (const VS_FIXEDFILEINFO*)value;
        CHECK(fixed->dwSignature == 0xFEEF04BD);
        /* The high word is the first part of the version and the low word the second, so
           0x00010000 with a zero second half is 1.0.0.0. */
        CHECK(fixed->dwFileVersionMS == 0x00010000 && fixed->dwFileVersionLS == 0);
        CHECK(fixed->dwProductVersionMS == 0x00010000 && fixed->dwProductVersionLS == 0);
        CHECK(fixed->dwFileFlagsMask == 0x3F);
        CHECK(fixed->dwFileFlags == 0);
        CHECK(fixed->dwFileOS == VOS_NT_WINDOWS32);
        CHECK(fixed->dwFileType == VFT_DLL);
        CHECK(fixed->dwFileSubtype == 0);
        CHECK(fixed->dwFileDateMS == 0 && fixed->dwFileDateLS == 0);
    }

    /* Reset so that a failed query cannot leave the pointer to the fixed block to be read as a
       translation. */
    value = NULL;
    CHECK(VerQueryValueA(info, "\\VarFileInfo\\Translation", &value, &length) && length == 4);
    if (value != NULL && length == 4) {
        const WORD* translation = (const WORD*)value;
        CHECK(translation[0] == 0x0411 && translation[1] == 1200);
    }

    /* Every string is present, empty ones included, with its value. */
    for (i = 0; i < 12; ++i) {
        char query[64];
        snprintf(query, sizeof query, "\\StringFileInfo\\041104b0\\%s", kStringKeys[i]);
        value = NULL;
        length = 0;
        if (!VerQueryValueA(info, query, &value, &length) || value == NULL ||
            strcmp((const char*)value, kStringValues[i]) != 0) {
            printf("%s: %s\n", query, value != NULL ? (const char*)value : "(missing)");
            ++failures;
        }
    }

    /* One string table, its twelve strings in order, one translation. */
    {
        VersionBlock root, stringInfo, table, varInfo;
        const BYTE* p;
        /* VerQueryValueA finds entries by name and shows neither their order nor extra ones, so
           the blocks are walked by hand from the start of the buffer. */
        if (!ReadVersionBlock(info, info, info + size, &root) || !KeyIs(&root, "VS_VERSION_INFO")) {
            printf("version resource: no VS_VERSION_INFO at the start\n");
            ++failures;
            return;
        }
        CheckChildKeys(info, &root, kRootKeys, 2, "VS_VERSION_INFO");
        if (ReadVersionBlock(info, root.children, root.end, &stringInfo) &&
            KeyIs(&stringInfo, "StringFileInfo")) {
            CheckChildKeys(info, &stringInfo, kTableKeys, 1, "StringFileInfo");
            if (ReadVersionBlock(info, stringInfo.children, stringInfo.end, &table))
                CheckChildKeys(info, &table, kStringKeys, 12, "string table 041104b0");
            /* VarFileInfo is the next sibling, starting at the aligned end of StringFileInfo. */
            p = Align4(info, stringInfo.end);
            if (ReadVersionBlock(info, p, root.end, &varInfo))
                CheckChildKeys(info, &varInfo, kVarKeys, 1, "VarFileInfo");
        }
    }
}

/* The bytes of a "name=hex" field of a vectors line; NULL if absent. */
static unsigned char* Field(const char* line, const char* name, int32_t* length) {
    char key[16];
    const char* p;
    unsigned char* bytes;
    int32_t n = 0; /* hex digit pairs */
    /* The leading space and the equals sign make the search match a whole field name, not the tail
       of a longer one. */
    snprintf(key, sizeof key, " %s=", name);
    p = strstr(line, key); /* never the first field */
    if (p == NULL) return NULL;
    p += strlen(key);
    while (p[2 * n] != 0 && p[2 * n] != ' ' && p[2 * n] != '\r' && p[2 * n] != '\n') ++n;
    /* The extra byte gives an empty field a buffer of its own, so that NULL is left to mean a
       missing field or failed allocation. The caller frees the result. */
    bytes = (unsigned char*)malloc((size_t)n + 1);
    if (bytes == NULL) return NULL;
    for (*length = 0; *length < n; ++*length) {
        unsigned value = 0;
        /* Reads at most two digits at a time: "0a1f" gives 0x0a, then 0x1f. */
        sscanf(p + 2 * *length, "%2x", &value);
        bytes[*length] = (unsigned char)value;
    }
    return bytes;
}

/* Every vector of the shared file, through the DLL: one-shot, and through
 * slot 5 cut in three. */
static void CheckVectors(const Api* api, const char* path) {
    /* 131072 bytes, for one line at a time. Input and output are both in hex on the same line,
       four characters for each byte of data, so long vectors need the room. */
    enum { kLine = 1 << 17 };
    char* line = (char*)malloc(kLine);
    FILE* file = fopen(path, "r");
    int count = 0;
    CHECK(line != NULL && file != NULL);
    while (line != NULL && file != NULL && fgets(line, kLine, file) != NULL) {
        int32_t keyLength = 0, inputLength = 0, outputLength = 0, pieces[3], at;
        int i;
        const int encrypt = strncmp(line, "direction=encrypt", 17) == 0;
        unsigned char* key;
        unsigned char* input;
        unsigned char* expected;
        unsigned char* oneShot;
        unsigned char* streamed;
        if (line[0] == '#' || line[0] == '\n') continue;
        key = Field(line, "key", &keyLength);
        input = Field(line, "input", &inputLength);
        expected = Field(line, "output", &outputLength);
        /* One byte more than needed, so that an empty input does not ask malloc for zero bytes,
           which may return NULL. */
        oneShot = (unsigned char*)malloc((size_t)inputLength + 1);
        streamed = (unsigned char*)malloc((size_t)inputLength + 1);
        CHECK(key != NULL && input != NULL && expected != NULL && inputLength == outputLength);
        if (key != NULL && input != NULL && expected != NULL && oneShot != NULL &&
            streamed != NULL && inputLength == outputLength) {
            const Veltrano_EncryptionSFn stream = encrypt ? api->EncryptionS : api->DecryptionS;
            /* A third, one single byte, then the rest: 10 bytes become 3, 1 and 6. One byte
               becomes 0, 1 and 0, and an empty input three empty pieces, so zero-length calls must
               succeed as well. */
            pieces[0] = inputLength / 3;
            pieces[1] = inputLength > pieces[0] ? 1 : 0;
            pieces[2] = inputLength - pieces[0] - pieces[1];
            CHECK((encrypt ? api->Encryption : api->Decryption)(input, oneShot, key, inputLength,
                                                                keyLength) == 0);
            CHECK(api->CreateKeyStream(key, keyLength, 5) == VELTRANO_OK);
            /* The step adds the length of the piece just done and only then moves to the next. */
            for (i = 0, at = 0; i < 3; at += pieces[i++])
                CHECK(stream(input + at, streamed + at, pieces[i], 5) == 0);
            CHECK(api->ReleaseKeyStream(5) == VELTRANO_OK);
            if (memcmp(oneShot, expected, (size_t)inputLength) != 0 ||
                memcmp(streamed, expected, (size_t)inputLength) != 0) {
                printf("vector %d: the DLL's bytes differ\n", count);
                ++failures;
            }
        }
        free(key);
        free(input);
        free(expected);
        free(oneShot);
        free(streamed);
        ++count;
    }
    if (file != NULL) fclose(file);
    free(line);
    /* Keeps an empty or wrongly read vectors file from passing as a success. */
    CHECK(count > 100);
}

/* host.exe [VECTORS_FILE] */
int main(int argc, char** argv) {
    Api api;
    AnyFn fns[11];
    char dir[MAX_PATH];
    HMODULE dll = ResolveExports(&api, fns);
    if (dll == NULL) {
        printf("Veltrano.dll not loaded: error %lu\n", (unsigned long)GetLastError());
        return 1;
    }
    CheckExportTable(dll, fns);
    /* With a bad export table a call could go to NULL or to the wrong function, so the calls are
       left out. The entry routine and version checks need only the module. */
    if (failures == 0) {
        DWORD n = GetTempPathA(sizeof dir, dir);
        CHECK(n > 0 && n < sizeof dir);
        /* The temporary path already ends in a backslash, so the name is appended directly. The
           process id keeps hosts that run at the same time apart. */
        snprintf(dir + strlen(dir), sizeof dir - strlen(dir), "veltrano-host-%lu",
                 (unsigned long)GetCurrentProcessId());
        CHECK(CreateDirectoryA(dir, NULL));
        CheckCalleePops(fns, dir);
        RemoveDirectoryA(dir);
        CheckTypedCalls(&api);
        if (argc > 1) CheckVectors(&api, argv[1]);
    }
    CheckEntryRoutine(dll);
    CheckVersionResource(dll);
#ifndef VELTRANO_HOST_IMPORT
    /* Must come last, since the checks above read the mapped image and call into it. The handle
       lookup that follows shows that no other reference kept the DLL loaded. */
    CHECK(FreeLibrary(dll));
    CHECK(GetModuleHandleA("Veltrano.dll") == NULL);
#endif
    if (failures != 0) {
        printf("%d checks failed\n", failures);
        return 1;
    }
    printf("all checks passed\n");
    return 0;
}
