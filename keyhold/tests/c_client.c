/* A caller that knows libkeyhold only through its public header and the shared library: the machine
 * key is stable and an envelope sealed on this machine opens here without a mismatch. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "keyhold/keyhold.h"

static int failures;

static void check(int ok, const char* what)
{
    if (!ok) {
        fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

int main(void)
{
    unsigned char a[16], b[16];
    check(_lib_version == 1, "library version word is 1");
    check(GF_Get_CNxN_Symetric_Key(a, 128) == 1, "machine key");
    check(GF_Get_CNxN_Symetric_Key(b, 128) == 1, "machine key again");
    check(memcmp(a, b, sizeof a) == 0, "machine key is stable");

    static const char secret[] = "pass phrase of the agent's private key";
    unsigned length = sizeof secret;
    GF_N_Choose_K_Envelope* envelope = GF_N_Choose_K_Encrypt(secret, &length);
    check(envelope != NULL, "seal");
    if (envelope) {
        int mismatch = -1;
        unsigned char* plain = GF_N_Choose_K_Decrypt(envelope, &length, &mismatch);
        check(plain != NULL, "open");
        check(plain && length == sizeof secret && memcmp(plain, secret, sizeof secret) == 0, "round trip");
        check(mismatch == 0, "no mismatch on the sealing machine");
        free(plain);
        free(envelope);
    }
    if (failures == 0)
        puts("keyhold C client: ok");
    return failures == 0 ? 0 : 1;
}
