// aria.h
//
// The ARIA block cipher of RFC 5794 (128-, 192- and 256-bit keys, 16-byte blocks) with CBC and
// ECB helpers. The settings store enciphers its file with ARIA-256-CBC: it builds a key schedule
// with AriaEncKeySetup or AriaDecKeySetup and runs AriaCbcEncrypt or AriaCbcDecrypt over the
// buffer. The ECB helpers, the print helpers and the self test are offered for completeness.
//
// Round keys: (rounds + 1) blocks of 16 bytes; callers reserve kAriaRoundKeyBytes, which holds
// the schedule of any key size. The same AriaCrypt enciphers or deciphers, depending on whether
// it is given an enciphering or a deciphering schedule.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t kAriaBlockSize = 16;
inline constexpr size_t kAriaMaxRounds = 16;
inline constexpr size_t kAriaRoundKeyBytes = (kAriaMaxRounds + 1) * kAriaBlockSize;  // 272

// Builds the enciphering schedule of a key of key_bits (128, 192 or 256) into round_keys.
// Result: the number of rounds (12, 14 or 16), 0 for an unsupported key size.
int AriaEncKeySetup(const uint8_t* key, uint8_t* round_keys, int key_bits);

// Builds the deciphering schedule: the enciphering keys in reverse order, every one except the
// first and the last passed through the diffusion layer. Result as for AriaEncKeySetup.
int AriaDecKeySetup(const uint8_t* key, uint8_t* round_keys, int key_bits);

// Runs the ARIA rounds over one 16-byte block. in and out may be the same block.
void AriaCrypt(const uint8_t* in, int rounds, const uint8_t* round_keys, uint8_t* out);

// The diffusion layer A of RFC 5794 over one block; in and out must not overlap.
void AriaDiffusion(const uint8_t* in, uint8_t* out);

// XORs the 128-bit value, rotated right by n bits, into dest.
void AriaRotXor(const uint8_t* value, int n, uint8_t* dest);

// CBC encryption of length bytes from the chaining value `chain` (16 bytes, updated to the last
// cipher block). A partial last block is enciphered as if padded with zero bytes; the input is
// neither changed nor read past length. out receives the rounded-up length, which is the result.
size_t AriaCbcEncrypt(const uint8_t* round_keys, int rounds, uint8_t* chain, const uint8_t* in,
                      size_t length, uint8_t* out);

// CBC decryption of length bytes; a partial last block is deciphered as a whole block whose
// missing bytes are zero. out receives the rounded-up length; the result is length. in and out
// may be the same buffer.
size_t AriaCbcDecrypt(const uint8_t* round_keys, int rounds, uint8_t* chain, const uint8_t* in,
                      size_t length, uint8_t* out);

// ECB with a 256-bit key over the whole blocks of the input (length cut down to a multiple of
// 16). Result: the number of bytes processed.
size_t AriaEcbEncrypt(const uint8_t* key, const uint8_t* in, size_t length, uint8_t* out);
size_t AriaEcbDecrypt(const uint8_t* key, const uint8_t* in, size_t length, uint8_t* out);

// Print bytes as "%02x" on standard output, a blank after every fourth byte except the last.
void AriaPrintBytes(const uint8_t* bytes, size_t count);
void AriaPrintBlock(const uint8_t* block);

// Known-answer test (ARIA-192) and a 256-bit zero-key round trip, reported on standard output.
// Result: true when both come out correct.
bool AriaSelfTest();
