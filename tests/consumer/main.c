/* Uses the installed C library: a buffer there and back. */
#include <stdio.h>
#include <string.h>

#include <veltrano.h>

/* Returns 1 or 2 when a call fails and 3 when the bytes don't come back or were never changed;
   sizeof plain counts the closing NUL, strlen(key) leaves the key's out. */
int main(void) {
    static const char key[] = "consumer key";
    const char plain[] = "installed and found";
    char cipher[sizeof plain], back[sizeof plain];
    if (Veltrano_Encryption(plain, cipher, key, (int32_t)sizeof plain, (int32_t)strlen(key)) != 0) return 1;
    if (Veltrano_Decryption(cipher, back, key, (int32_t)sizeof plain, (int32_t)strlen(key)) != 0) return 2;
    if (memcmp(plain, back, sizeof plain) != 0 || memcmp(plain, cipher, sizeof plain) == 0) return 3;
    printf("%s\n", Veltrano_GetVersion());
    return 0;
}
