// The pass-phrase container: a byte stream encrypted under a text pass phrase with Rijndael
// (256-bit block and key) in full-block cipher feedback, behind a 32-byte encrypted nonce that
// carries the magic text "c051".
//
//   offset 0   32 bytes  header: the nonce with its first 4 bytes replaced by "c051", encrypted
//                        as one block under the key
//   offset 32  n bytes   ciphertext of the n plaintext bytes
//
// The incremental interface moves what the stream's input and output windows allow; the buffer
// functions run a whole buffer through it in chunks.
#pragma once

#include "rijndael.h"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

inline constexpr int PASSCRYPT_BLOCK_SIZE = 32;
inline constexpr int PASSCRYPT_HEADER_SIZE = 32;
inline constexpr std::array<std::uint8_t, 4> PASSCRYPT_MAGIC = {'c', '0', '5', '1'};
// Chunk sizes of the buffer driver.
inline constexpr int PASSCRYPT_CHUNK_IN = 992;
inline constexpr int PASSCRYPT_CHUNK_OUT = 1056;

// Function results.
inline constexpr int PASSCRYPT_OK = 0;
inline constexpr int PASSCRYPT_SYSTEM_ERROR = -1;  // errno says which (out of memory in the init functions)
inline constexpr int PASSCRYPT_DATA_ERROR = -2;    // passcrypt_get_error() says which

// Error numbers.
inline constexpr int PASSCRYPT_ERR_NONE = 0;          // "success"
inline constexpr int PASSCRYPT_ERR_FORMAT = 1;        // "bad file format"
inline constexpr int PASSCRYPT_ERR_KEY_MISMATCH = 2;  // "key does not match"
inline constexpr int PASSCRYPT_ERR_OVERFLOW = 3;      // "buffer overflow": the caller's output is too small

// Decryption flags: bit 0 skips the magic test (a wrong pass phrase then yields garbage).
inline constexpr int PASSCRYPT_FLAG_NO_MAGIC_TEST = 1;

// The error number (nPasscryptError) of the last failing call on this thread; tests and callers
// may set it back.
int passcrypt_get_error();
void passcrypt_set_error(int nError);

struct PasscryptState {
    RijndaelKey key;
    int bHeader;  // 1 while header bytes are still to be written or read
    int nIndex;   // bytes of the current block used, 0..32
    std::array<std::uint8_t, PASSCRYPT_BLOCK_SIZE> block;
    int nFlags;
};

struct PasscryptStream {
    const std::uint8_t* pNextIn;
    int nAvailIn;
    std::uint8_t* pNextOut;
    int nAvailOut;
    PasscryptState* pState;
};

using PasscryptFn = int (*)(PasscryptStream*);

// The 32-byte key of a pass phrase; the nonce (host name, time, process id and a counter run
// through the same hash).
std::array<std::uint8_t, 32> passcrypt_hash_keystring(std::string_view szText);
std::array<std::uint8_t, 32> passcrypt_make_nonce();

int passcrypt_encrypt_init(PasscryptStream* pStream, std::string_view szPassPhrase);
int passcrypt_encrypt_step(PasscryptStream* pStream);
int passcrypt_encrypt_end(PasscryptStream* pStream);
int passcrypt_decrypt_init(PasscryptStream* pStream, std::string_view szPassPhrase, int nFlags);
int passcrypt_decrypt_step(PasscryptStream* pStream);
int passcrypt_decrypt_end(PasscryptStream* pStream);

// The text of a result: strerror(errno) for -1, the text of the error number for -2.
const char* passcrypt_error_text(int nResult);

// Runs the whole input through a stream already initialised, in chunks, and ends it. The output
// length is stored only on success; output that would not fit is refused (-2, buffer overflow).
int passcrypt_process_buffer(PasscryptStream* pStream, PasscryptFn pStep, PasscryptFn pEnd,
                             std::span<const std::uint8_t> in, std::span<std::uint8_t> out, int& nOutLen);
// A container of in.size() + 32 bytes from the plaintext.
int passcrypt_encrypt_buffer(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, int& nOutLen,
                             std::string_view szPassPhrase);
// The plaintext of a container (in.size() - 32 bytes), the magic tested.
int passcrypt_decrypt_buffer(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, int& nOutLen,
                             std::string_view szPassPhrase);
