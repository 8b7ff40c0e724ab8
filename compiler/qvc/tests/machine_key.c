/* Prints the machine key from libkeyhold in hexadecimal, or nothing when it is unavailable. */
#include <stdio.h>

#include "keyhold/keyhold.h"

int main(void)
{
    unsigned char key[16];
    if (GF_Get_CNxN_Symetric_Key(key, 128) != 1)
        return 0;
    for (int i = 0; i < 16; i++)
        printf("%02x", key[i]);
    printf("\n");
    return 0;
}
