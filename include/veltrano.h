/*
 * Veltrano: a keyed stream cipher on 32-bit little-endian words with
 * ciphertext feedback. Ciphertext is exactly as long as the plaintext, and
 * slots, one-shot calls and files give the same bytes for the same key and
 * data. There is no nonce and no authentication: the same key always gives
 * the same key stream, and nothing detects a wrong key or tampering.
 *
 * Every int is a signed 32-bit count. A data length of 0 or less transforms
 * nothing and is no failure; a key length of 0 or less always fails key
 * setup. Key bytes may take any value, NUL included. No function tests its
 * pointers: each must span the bytes its length gives.
 *
 * In place (input == output) is supported; partly overlapping buffers are
 * not. Calls that name the same slot must not overlap in time; everything
 * else may run concurrently.
 */
#ifndef VELTRANO_H
#define VELTRANO_H

#include <stdint.h>

#if defined(_WIN32)
/* The DLL's exports, names and ordinals, come from its Veltrano.def alone. */
#  if defined(VELTRANO_BUILDING) || defined(VELTRANO_STATIC)
#    define VELTRANO_API
#  else
#    define VELTRANO_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__)
#  define VELTRANO_API __attribute__((visibility("default")))
#else
#  define VELTRANO_API
#endif

/* stdcall on 32-bit Windows; x64 has a single calling convention. */
#if defined(_WIN32) && !defined(_WIN64)
#  define VELTRANO_CALL __stdcall
#else
#  define VELTRANO_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Number of key-stream slots; valid slot numbers are 0 to 99. */
#define VELTRANO_SLOT_COUNT 100

/*
 * Result codes. Every call but the three queries returns VELTRANO_OK or a
 * small negative code, and each call numbers its own failures from -1 in the
 * order it tests for them: one number means different things from different
 * calls. So each meaning has a name of its own, grouped here by the calls
 * that return it (names that share a number are equal), and each call below
 * lists the names it returns. Compare a result only with its call's names.
 */

/* Every call: success. */
#define VELTRANO_OK 0

/* Veltrano_CreateKeyStream, Veltrano_ReleaseKeyStream, Veltrano_EncryptionS,
 * Veltrano_DecryptionS: */
#define VELTRANO_SLOT_OUT_OF_RANGE (-1)
/* Veltrano_CreateKeyStream: */
#define VELTRANO_SLOT_KEY_SETUP_FAILED (-2)
/* Veltrano_EncryptionS, Veltrano_DecryptionS: */
#define VELTRANO_SLOT_EMPTY (-2)

/* Veltrano_Encryption, Veltrano_Decryption: */
#define VELTRANO_KEY_SETUP_FAILED (-1)

/* Veltrano_FileEncryption, Veltrano_FileDecryption: */
#define VELTRANO_FILE_INPUT_NOT_OPENED (-1)
#define VELTRANO_FILE_OUTPUT_NOT_OPENED (-2)
#define VELTRANO_FILE_KEY_SETUP_FAILED (-3)
#define VELTRANO_FILE_NO_MEMORY (-3)
#define VELTRANO_FILE_IO_FAILED (-4)

/* "Veltrano-w Version 1.00". Static; always the same pointer. */
VELTRANO_API const char* VELTRANO_CALL Veltrano_GetVersion(void);

/* "Veltrano-w Ver1.00". Static; always the same pointer. */
VELTRANO_API const char* VELTRANO_CALL Veltrano_GetDevelopmentVersion(void);

/* The one-line copyright notice. Static; always the same pointer. */
VELTRANO_API const char* VELTRANO_CALL Veltrano_GetCopyright(void);

/* Builds a key stream from keyLength bytes at key into slot, at its first
 * byte. A stream the slot held is wiped and replaced, but only once the new
 * one is built: a failed call leaves the slot as it was.
 *  VELTRANO_OK                     built
 *  VELTRANO_SLOT_OUT_OF_RANGE      slot outside 0 to 99
 *  VELTRANO_SLOT_KEY_SETUP_FAILED  key setup failed: keyLength of 0 or less,
 *                                  or out of memory */
VELTRANO_API int32_t VELTRANO_CALL Veltrano_CreateKeyStream(const void* key, int32_t keyLength,
                                                            int32_t slot);

/* Wipes and frees the slot's key stream and leaves the slot empty.
 *  VELTRANO_OK                     released, also when the slot was empty
 *  VELTRANO_SLOT_OUT_OF_RANGE      slot outside 0 to 99 */
VELTRANO_API int32_t VELTRANO_CALL Veltrano_ReleaseKeyStream(int32_t slot);

/* Encrypts length bytes from input to output with the slot's stream, which
 * moves on by length bytes; a stream may be cut into calls at any byte.
 * Only the length bytes at output are written.
 *  VELTRANO_OK                     done, also for a length of 0 or less (then
 *                                  nothing is done)
 *  VELTRANO_SLOT_OUT_OF_RANGE      slot outside 0 to 99
 *  VELTRANO_SLOT_EMPTY             the slot holds no key stream (length above
 *                                  0); nothing is written */
VELTRANO_API int32_t VELTRANO_CALL Veltrano_EncryptionS(const void* input, void* output,
                                                        int32_t length, int32_t slot);

/* Decrypts as Veltrano_EncryptionS encrypts; same result codes. */
VELTRANO_API int32_t VELTRANO_CALL Veltrano_DecryptionS(const void* input, void* output,
                                                        int32_t length, int32_t slot);

/* Encrypts dataLength bytes from input to output under a key, in one call.
 *  VELTRANO_OK                     done, also for a dataLength of 0 or less
 *                                  (then output is untouched)
 *  VELTRANO_KEY_SETUP_FAILED       key setup failed: keyLength of 0 or less,
 *                                  or out of memory */
VELTRANO_API int32_t VELTRANO_CALL Veltrano_Encryption(const void* input, void* output,
                                                       const void* key, int32_t dataLength,
                                                       int32_t keyLength);

/* Decrypts as Veltrano_Encryption encrypts; same result codes. */
VELTRANO_API int32_t VELTRANO_CALL Veltrano_Decryption(const void* input, void* output,
                                                       const void* key, int32_t dataLength,
                                                       int32_t keyLength);

/* Encrypts the file at inputPath into a file at outputPath (created when
 * absent) under a key, in place: the output is written from its start and
 * then cut to what was written, so it has exactly the input's length. It is
 * never emptied first: each block is written where it was read from, after
 * it was read, so an output that is the input under a name no check can
 * see (a FUSE passthrough of the same file) is encrypted in place, exactly.
 * The opened output is checked to be another file than the input, so a
 * name swapped meanwhile cannot reach the input. Neither file is inherited
 * by a process started during the call. On POSIX a new output gets
 * the input's permission bits masked by the umask; an existing one keeps
 * its mode and owner. The file is not replaced, and the cut comes only at
 * the end: a call killed part-way over an existing output longer than what
 * it had written leaves the new bytes followed by the old file's own bytes,
 * from there to its old end (plaintext, if the old file was). Where that
 * matters, write to a name that does not exist yet, or use a face that
 * renames a complete temporary into place: the C++ interface
 * (veltrano.hpp), Python, the veltrano command or the .NET binding's
 * Cipher.EncryptFile.
 *  VELTRANO_OK                     done
 *  VELTRANO_FILE_INPUT_NOT_OPENED  the input cannot be opened for reading, or
 *                                  is a directory
 *  VELTRANO_FILE_OUTPUT_NOT_OPENED the output cannot be opened for writing,
 *                                  or names the same file as the input (then
 *                                  neither file is touched)
 *  VELTRANO_FILE_KEY_SETUP_FAILED  key setup failed: keyLength of 0 or less,
 *                                  or out of memory; nothing was written: a
 *                                  new output exists and is empty, an
 *                                  existing one is as it was
 *  VELTRANO_FILE_NO_MEMORY         the same number: out of memory for the
 *                                  call's own buffers, with the output as
 *                                  above
 *  VELTRANO_FILE_IO_FAILED         reading the input or writing the output
 *                                  failed; the output holds what was written
 *                                  before the failure and nothing beyond it,
 *                                  and it is left in place: the caller
 *                                  decides whether to keep or remove it */
VELTRANO_API int32_t VELTRANO_CALL Veltrano_FileEncryption(const char* inputPath,
                                                           const char* outputPath,
                                                           const void* key, int32_t keyLength);

/* Decrypts as Veltrano_FileEncryption encrypts; same result codes. */
VELTRANO_API int32_t VELTRANO_CALL Veltrano_FileDecryption(const char* inputPath,
                                                           const char* outputPath,
                                                           const void* key, int32_t keyLength);

/* Pointer types of the exports, for hosts that find them at run time with
 * LoadLibrary and GetProcAddress, by name or by ordinal (1 to 11, in the
 * order above):
 *   Veltrano_EncryptionFn encrypt =
 *       (Veltrano_EncryptionFn)GetProcAddress(dll, "Veltrano_Encryption"); */
typedef const char*(VELTRANO_CALL* Veltrano_GetVersionFn)(void);
typedef const char*(VELTRANO_CALL* Veltrano_GetDevelopmentVersionFn)(void);
typedef const char*(VELTRANO_CALL* Veltrano_GetCopyrightFn)(void);
typedef int32_t(VELTRANO_CALL* Veltrano_CreateKeyStreamFn)(const void* key, int32_t keyLength,
                                                            int32_t slot);
typedef int32_t(VELTRANO_CALL* Veltrano_ReleaseKeyStreamFn)(int32_t slot);
typedef int32_t(VELTRANO_CALL* Veltrano_EncryptionSFn)(const void* input, void* output,
                                                        int32_t length, int32_t slot);
typedef int32_t(VELTRANO_CALL* Veltrano_DecryptionSFn)(const void* input, void* output,
                                                        int32_t length, int32_t slot);
typedef int32_t(VELTRANO_CALL* Veltrano_EncryptionFn)(const void* input, void* output,
                                                       const void* key, int32_t dataLength,
                                                       int32_t keyLength);
typedef int32_t(VELTRANO_CALL* Veltrano_DecryptionFn)(const void* input, void* output,
                                                       const void* key, int32_t dataLength,
                                                       int32_t keyLength);
typedef int32_t(VELTRANO_CALL* Veltrano_FileEncryptionFn)(const char* inputPath,
                                                           const char* outputPath,
                                                           const void* key, int32_t keyLength);
typedef int32_t(VELTRANO_CALL* Veltrano_FileDecryptionFn)(const char* inputPath,
                                                           const char* outputPath,
                                                           const void* key, int32_t keyLength);

#ifdef __cplusplus
}
#endif

#endif /* VELTRANO_H */
