/* libkeyhold: keys bound to the machine they are derived on.
 *
 * Plain C interface. Unless a function says otherwise it returns 1 for success and 2 for failure.
 * Buffers returned by the envelope functions are allocated with malloc; the caller frees them.
 * Nothing here keeps shared mutable state; the stored path table is constant. */
#ifndef KEYHOLD_KEYHOLD_H
#define KEYHOLD_KEYHOLD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KEYHOLD_API __attribute__((visibility("default")))

enum {
    GF_SUCCESS = 1,
    GF_FAILURE = 2,
    GF_NULL_SLOT = 4,        /* a trait routine was handed no slot */
    GF_FINALIZE_FAILED = 5,  /* the machine key was made but its context would not free */
};

enum { GF_SLOT_BYTES = 20, GF_SLOT_COUNT = 17, GF_HASH_BYTES = 20, GF_KEY_BYTES = 16 };

/* The envelope: markers, one 32-byte key slot per subset, the size block, then the data. */
typedef unsigned char GF_N_Choose_K_Envelope;

/* Reads one machine trait into its 20-byte slot. */
typedef int (*GF_Trait_Routine)(unsigned char* slot);

/* One key derivation. Zero it before first use; GF_Finalize_Fingerprint releases it. */
typedef struct GF_Fingerprint_Context {
    int state;                   /* GF_FP_FRESH, GF_FP_ENUMERATED or GF_FP_HASHED */
    int result;                  /* result of the last step */
    unsigned char combined[GF_HASH_BYTES];
    int count;                   /* number of subsets */
    unsigned char* selection;    /* 100 rows of 10 bytes */
    unsigned char* hashes;       /* one digest of 20 bytes per subset */
    unsigned char* slots;        /* 17 slots of 20 bytes */
} GF_Fingerprint_Context;

enum { GF_FP_FRESH = 0, GF_FP_ENUMERATED = 1, GF_FP_HASHED = 2 };

/* Keys of the envelope, one per subset. The record is the caller's, the key memory the library's. */
typedef struct GF_CNxK_Symetric_Key {
    unsigned char* keys;
    int count;
    int state;                   /* 1 holds keys, 2 invalid */
} GF_CNxK_Symetric_Key;

typedef struct GF_Crypto_Context {
    unsigned char iv[16];
    unsigned char key[16];
    void* encrypt_schedule;
    void* decrypt_schedule;
    int state;                   /* 1 ready, 2 not ready */
} GF_Crypto_Context;

KEYHOLD_API extern int _lib_version;

/* Trait routines, one per slot. */
KEYHOLD_API GF_Trait_Routine* Get_FingerPrint_Routines(void);
KEYHOLD_API int Solaris_User_Get_Nth_Mac_Address(int n, unsigned char* slot);
KEYHOLD_API int Solaris_User_Get_First_Mac_Address(unsigned char* slot);
KEYHOLD_API int Solaris_User_Get_Second_Mac_Address(unsigned char* slot);
KEYHOLD_API int Solaris_User_Get_Third_Mac_Address(unsigned char* slot);
KEYHOLD_API int Solaris_User_Get_Memory_Size(unsigned char* slot);
KEYHOLD_API int Solaris_User_Get_CPU_Info(unsigned char* slot);
KEYHOLD_API int Solaris_User_GetPCI_Config_Data(unsigned char* slot);
KEYHOLD_API int Solaris_Get_HD1_Serial_Number(unsigned char* slot);
KEYHOLD_API int Solaris_Get_HD2_Serial_Number(unsigned char* slot);
KEYHOLD_API int Solaris_Get_Sound_Card_Info(unsigned char* slot);
KEYHOLD_API int Solaris_User_Get_Firmware_Data(unsigned char* slot);
KEYHOLD_API int Solaris_Get_HD3_Serial_Number(unsigned char* slot);
KEYHOLD_API int Solaris_Get_Operating_System_Info(unsigned char* slot);
KEYHOLD_API int Solaris_User_Get_CPU_Number(unsigned char* slot);
KEYHOLD_API int nulldev(unsigned char* slot);

/* Fingerprint: slots, subsets and their digests. */
KEYHOLD_API int GF_Initialize_Fingerprint(GF_Fingerprint_Context* ctx);
KEYHOLD_API int GF_Finalize_Fingerprint(GF_Fingerprint_Context* ctx);
KEYHOLD_API int Enumerate_Finger_Print_Combinations(int n, int k, GF_Fingerprint_Context* ctx);
KEYHOLD_API int GF_Calculate_Fingerprint_Hashes(int n, int k, GF_Fingerprint_Context* ctx);
KEYHOLD_API int GF_Get_N_Choose_K_Permutations(GF_Fingerprint_Context* ctx);
KEYHOLD_API int GF_Get_ith_Fingerprint_Hash(unsigned i, unsigned char* out, GF_Fingerprint_Context* ctx);
KEYHOLD_API int GF_XOR_all_fingerprint_hashes(GF_Fingerprint_Context* ctx);
KEYHOLD_API int GF_Get_CNxN_Fingerprint_Hash(unsigned char* out, GF_Fingerprint_Context* ctx);

/* Digest (zero-state SHA-0). */
KEYHOLD_API void* GF_Initialize_Hash_Context(void);
KEYHOLD_API int GF_Add_To_Hash_Digest(void* ctx, const void* data, unsigned length);
KEYHOLD_API int GF_Get_Final_Hash(void* ctx, unsigned char* out);
KEYHOLD_API int GF_Finalize_Hash_Context(void* ctx);
KEYHOLD_API int GF_Get_Hash(void);

/* Keys. */
KEYHOLD_API int GF_Get_CNxN_Symetric_Key(unsigned char* key, int bits);
KEYHOLD_API int GF_Initialize_CNxK_Symetric_Key(GF_CNxK_Symetric_Key* set);
KEYHOLD_API int GF_Get_ith_CNxK_Symetric_Key(GF_CNxK_Symetric_Key* set, int i, unsigned char* out);
KEYHOLD_API int GF_Print_ith_CNxK_Symetric_Key(GF_CNxK_Symetric_Key* set, int i);
KEYHOLD_API int GF_Finalize_CNxK_Symetric_Key(GF_CNxK_Symetric_Key* set);

/* Envelope. */
KEYHOLD_API GF_N_Choose_K_Envelope* GF_N_Choose_K_Encrypt(const void* plain, unsigned* length);
KEYHOLD_API void* GF_N_Choose_K_Decrypt(void* envelope, unsigned* length, int* mismatch);
KEYHOLD_API uint64_t GF_Get_Magic_Number(void);
KEYHOLD_API int GF_Write_Customer_ID(void* dest);
KEYHOLD_API int GF_Write_Security_Version(void* dest);
KEYHOLD_API uint32_t GF_Read_Customer_ID(const void* src);
KEYHOLD_API uint32_t GF_Read_Security_Version(const void* src);
KEYHOLD_API int GF_Set_Encrypt_Data_Size(unsigned char* block, const unsigned char* data_key, unsigned length);
KEYHOLD_API unsigned GF_Get_Decrypt_Data_Size(const unsigned char* block, const unsigned char* data_key);

/* Cryptography. */
KEYHOLD_API int GF_Initialize_Crypto_Context(GF_Crypto_Context* ctx, const unsigned char* key);
/* Every call starts from the library's fixed IV. A final partial block is encrypted zero-filled and
 * written whole, so out needs length rounded up to 16 bytes; when decrypting, in must hold length
 * rounded up to 16 bytes and only length bytes are written. */
KEYHOLD_API int GF_CBC_Encrypt(GF_Crypto_Context* ctx, const unsigned char* in, unsigned char* out,
                               unsigned length, int decrypt);
KEYHOLD_API int GF_Finalize_Crypto_Context(GF_Crypto_Context* ctx);
KEYHOLD_API int GF_Get_Session_Key(unsigned char* key);
KEYHOLD_API int GF_get_random_bits(int bits, unsigned char* dest);

#ifdef __cplusplus
}
#endif

#endif
