/* A plain C host: includes only the public header, links the shared
 * library, and round-trips a buffer through a slot and a one-shot call. */
#include <stdio.h>
#include <string.h>

#include "veltrano.h"

int main(void) {
    static const char key[] = "host key\0with a NUL";
    const int32_t keyLength = (int32_t)sizeof key - 1;
    unsigned char plain[103], cipher[103], back[103];
    int32_t i;
    for (i = 0; i < (int32_t)sizeof plain; ++i) plain[i] = (unsigned char)(i * 7 + 1);

    if (Veltrano_Encryption(plain, cipher, key, (int32_t)sizeof plain, keyLength) != VELTRANO_OK)
        return 1;
    if (memcmp(plain, cipher, sizeof plain) == 0) return 2;
    if (Veltrano_CreateKeyStream(key, keyLength, 0) != VELTRANO_OK) return 3;
    if (Veltrano_DecryptionS(cipher, back, 50, 0) != VELTRANO_OK) return 4;
    if (Veltrano_DecryptionS(cipher + 50, back + 50, (int32_t)sizeof plain - 50, 0) != VELTRANO_OK)
        return 5;
    if (Veltrano_ReleaseKeyStream(0) != VELTRANO_OK) return 6;
    if (memcmp(plain, back, sizeof plain) != 0) return 7;
    printf("%s\n", Veltrano_GetVersion());
    return 0;
}
