// sshdes.h
//
// The stored form of the database password (settings key DBPASS): the plain password, padded
// with carriage returns to a multiple of 8 bytes, enciphered with single DES in CBC mode from a
// zero chaining value, written as lower-case hexadecimal.
//
// The DES block cipher is FIPS 46-3 DES; a block's first byte is its most significant byte.
// Both key strings (the password key and the default key) are deployment values from the key
// file; the program holds none of its own. Only the first 8 bytes of a key string form the DES
// key; a shorter string is completed with carriage returns (0x0D).
//
// g_desContext has no lock: the scramblers run before the worker threads start.
#ifndef VELMAR_SRC_SSHDES_H_
#define VELMAR_SRC_SSHDES_H_

#include <cstddef>
#include <cstdint>

// A DES key schedule with its two CBC chaining values. Round key r is held in two words: one
// with the six-bit groups that feed S-boxes 1, 3, 5 and 7, the other those of S-boxes 2, 4, 6
// and 8 (bits 31-26, 23-18, 15-10 and 7-2). The two chaining values move independently.
struct DESContext {
  uint32_t oddKeys[16];   // S-boxes 1, 3, 5, 7
  uint32_t evenKeys[16];  // S-boxes 2, 4, 6, 8
  uint32_t encryptIv[2];
  uint32_t decryptIv[2];
};

// The process-wide context that the password scramblers use.
extern DESContext g_desContext;

// Builds the round keys of ctx from an 8-byte key (parity bits ignored) and zeroes both
// chaining values.
void des_set_key(DESContext* ctx, const unsigned char key[8]);

// Builds g_desContext from the first 8 bytes of key (the caller guarantees 8 readable bytes).
void des_key_from_string(const char* key);

// CBC over len bytes (a multiple of 8), from and updating the context's own chaining value.
// dest may equal src.
void des_cbc_encrypt(unsigned char* dest, const unsigned char* src, unsigned int len,
                     DESContext* ctx);
void des_cbc_decrypt(unsigned char* dest, const unsigned char* src, unsigned int len,
                     DESContext* ctx);

// Size of the caller's value buffer for both scramblers, and the longest plain password whose
// stored form (16 hexadecimal digits per 8 bytes) still fits it.
inline constexpr size_t kDbPassValueSize = 256;
inline constexpr size_t kDbPassMaxPlain = 120;

// Turns the plain password in value (a buffer of kDbPassValueSize bytes) into its stored form,
// in place. An empty password stays empty. keyString is the password key; when it is empty,
// defaultKey is used instead. Returns false, leaving value unchanged, when no key is given or the
// password is longer than kDbPassMaxPlain (logged without the password).
bool ScrambleDbPassword(char* value, const char* keyString, const char* defaultKey);

// Turns a stored form back into the plain password, in place. A value whose length is not a
// non-zero multiple of 16 is not a stored form and stays as it is (result true). Upper- and
// lower-case hexadecimal digits are accepted; trailing carriage returns are removed. Returns
// false, leaving value unchanged, only when no key is given.
bool UnscrambleDbPassword(char* value, const char* keyString, const char* defaultKey);

#endif  // VELMAR_SRC_SSHDES_H_
