/*
 * Turns a pass phrase into a Rijndael-256 key and moves bytes through a PasscryptState that both
 * directions share. Its block holds the last ciphertext block, which is first the encrypted
 * header, and nIndex counts the keystream bytes already used from it. Init allocates the state,
 * and step moves bytes between the stream's windows and may be called again whenever a window is
 * refilled. End frees the state. passcrypt_process_buffer chains the three, feeding fixed chunks
 * and gathering the output into the caller's span.
 */
#include "passcrypt.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Per thread, as errno: two threads decrypting at once each read their own.
thread_local int nPasscryptError = PASSCRYPT_ERR_NONE;

using Block = std::array<std::uint8_t, PASSCRYPT_BLOCK_SIZE>;

// 256: the key and block length of every schedule here.
constexpr int kBits = 8 * PASSCRYPT_BLOCK_SIZE;

// Shared by all threads; fetch_add gives each nonce in the process its own counter value.
std::atomic<int> g_nNonceCounter{0};

// The result is not read: both lengths are 256 bits and the key is 32 bytes, so neither error case
// of the schedule applies.
void schedule(const Block& key, RijndaelKey& rk) { rijndael_key_schedule(key, kBits, kBits, rk); }

// Key material does not outlive its use.
template <class T>
void wipe(T& t) {
    explicit_bzero(&t, sizeof t);
}

// Returns nullptr with errno set to ENOMEM when allocation fails, which the init functions report
// as PASSCRYPT_SYSTEM_ERROR.
PasscryptState* new_state(std::string_view szPassPhrase) {
    // calloc zeroes the record, so nFlags stays 0 for encryption.
    auto* st = static_cast<PasscryptState*>(std::calloc(1, sizeof(PasscryptState)));
    if (st == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    Block key = passcrypt_hash_keystring(szPassPhrase);
    schedule(key, st->key);
    wipe(key);
    st->bHeader = 1;
    st->nIndex = 0;
    return st;
}

// The whole state, round keys included, is zeroed before it is freed; a second call finds pState
// null and does nothing.
void free_state(PasscryptStream* pStream) {
    if (pStream->pState == nullptr) return;
    wipe(*pStream->pState);
    std::free(pStream->pState);
    pStream->pState = nullptr;
}

// Each byte consumes one input byte and yields one output byte, so both windows move by the same
// count.
void advance(PasscryptStream* s, int n) {
    s->pNextIn += n;
    s->nAvailIn -= n;
    s->pNextOut += n;
    s->nAvailOut -= n;
}

}  // namespace

int passcrypt_get_error() { return nPasscryptError; }
void passcrypt_set_error(int nError) { nPasscryptError = nError; }

// Folds the text into k by XOR, 32 bytes at a time and without resetting k, then encrypts the
// running hash h under each new k. For a 40-byte text, pass 1 sets k to bytes 0..31 and h =
// E_k(0); pass 2 XORs bytes 32..39 into k[0..7] and encrypts h again under that k.
std::array<std::uint8_t, 32> passcrypt_hash_keystring(std::string_view szText) {
    Block k{};
    Block h{};
    RijndaelKey rk{};
    std::size_t nPos = 0;
    do {
        for (std::size_t i = 0; i < k.size() && nPos < szText.size(); ++i, ++nPos)
            k[i] ^= static_cast<std::uint8_t>(szText[nPos]);
        schedule(k, rk);
        rijndael_encrypt_block(h, rk);
    } while (nPos < szText.size());
    wipe(k);
    wipe(rk);
    return h;
}

std::array<std::uint8_t, 32> passcrypt_make_nonce() {
    std::array<char, 256> szHost{};
    // The array is zeroed and one byte is held back, so the name stays terminated if it is cut
    // short; on failure the host part is empty.
    if (gethostname(szHost.data(), szHost.size() - 1) != 0) szHost[0] = '\0';
    timeval tv{};
    gettimeofday(&tv, nullptr);
    std::array<char, 400> szText{};
    std::snprintf(szText.data(), szText.size(), "%s,%ld,%ld,%ld,%d", szHost.data(), static_cast<long>(tv.tv_sec),
                  static_cast<long>(tv.tv_usec), static_cast<long>(getpid()), g_nNonceCounter.fetch_add(1));
    return passcrypt_hash_keystring(szText.data());
}

int passcrypt_encrypt_init(PasscryptStream* pStream, std::string_view szPassPhrase) {
    PasscryptState* st = new_state(szPassPhrase);
    if (st == nullptr) return PASSCRYPT_SYSTEM_ERROR;
    // The magic replaces the nonce's first four bytes before encryption. The encrypted block is
    // both the header that is written out and the first ciphertext block of the feedback chain.
    st->block = passcrypt_make_nonce();
    std::copy(PASSCRYPT_MAGIC.begin(), PASSCRYPT_MAGIC.end(), st->block.begin());
    rijndael_encrypt_block(st->block, st->key);
    pStream->pState = st;
    return PASSCRYPT_OK;
}

// Header bytes need output space but no input, so the output test comes before the input test. The
// step returns when the output is full, or when the header is out and the input is empty.
int passcrypt_encrypt_step(PasscryptStream* pStream) {
    PasscryptState& st = *pStream->pState;
    for (;;) {
        // Whole blocks: the keystream is the encryption of the previous ciphertext block.
        while (st.bHeader == 0 && st.nIndex == PASSCRYPT_BLOCK_SIZE && pStream->nAvailIn >= PASSCRYPT_BLOCK_SIZE &&
               pStream->nAvailOut >= PASSCRYPT_BLOCK_SIZE) {
            // Encrypting in place turns the previous ciphertext block into keystream, and XORing
            // the plaintext into it leaves this block's ciphertext for the next round.
            rijndael_encrypt_block(st.block, st.key);
            for (std::size_t i = 0; i < st.block.size(); ++i) {
                st.block[i] ^= pStream->pNextIn[i];
                pStream->pNextOut[i] = st.block[i];
            }
            advance(pStream, PASSCRYPT_BLOCK_SIZE);
        }
        if (pStream->nAvailOut == 0) return PASSCRYPT_OK;
        // The header goes out one byte at a time. After the 32nd byte nIndex is 32, so the next
        // plaintext byte first derives keystream from the header block.
        if (st.bHeader != 0) {
            *pStream->pNextOut++ = st.block[static_cast<std::size_t>(st.nIndex++)];
            --pStream->nAvailOut;
            if (st.nIndex == PASSCRYPT_BLOCK_SIZE) st.bHeader = 0;
            continue;
        }
        if (pStream->nAvailIn == 0) return PASSCRYPT_OK;
        if (st.nIndex == PASSCRYPT_BLOCK_SIZE) {
            rijndael_encrypt_block(st.block, st.key);
            st.nIndex = 0;
        }
        // The XOR result is stored back into the block, so the block fills with ciphertext.
        auto& b = st.block[static_cast<std::size_t>(st.nIndex++)];
        b ^= *pStream->pNextIn;
        *pStream->pNextOut = b;
        advance(pStream, 1);
    }
}

int passcrypt_encrypt_end(PasscryptStream* pStream) {
    free_state(pStream);
    return PASSCRYPT_OK;
}

int passcrypt_decrypt_init(PasscryptStream* pStream, std::string_view szPassPhrase, int nFlags) {
    PasscryptState* st = new_state(szPassPhrase);
    if (st == nullptr) return PASSCRYPT_SYSTEM_ERROR;
    // Bit PASSCRYPT_FLAG_NO_MAGIC_TEST lets a wrong pass phrase through without an error.
    st->nFlags = nFlags;
    pStream->pState = st;
    return PASSCRYPT_OK;
}

// Mirrors the encrypt step, except that header bytes use input and give no output, so the input
// test comes first.
int passcrypt_decrypt_step(PasscryptStream* pStream) {
    PasscryptState& st = *pStream->pState;
    for (;;) {
        while (st.bHeader == 0 && st.nIndex == PASSCRYPT_BLOCK_SIZE && pStream->nAvailIn >= PASSCRYPT_BLOCK_SIZE &&
               pStream->nAvailOut >= PASSCRYPT_BLOCK_SIZE) {
            // The keystream is built in a copy because the block must take the incoming
            // ciphertext, which feeds the next block.
            Block keystream = st.block;
            rijndael_encrypt_block(keystream, st.key);
            for (std::size_t i = 0; i < st.block.size(); ++i) {
                st.block[i] = pStream->pNextIn[i];
                pStream->pNextOut[i] = static_cast<std::uint8_t>(keystream[i] ^ st.block[i]);
            }
            advance(pStream, PASSCRYPT_BLOCK_SIZE);
        }
        if (pStream->nAvailIn == 0) return PASSCRYPT_OK;
        if (st.bHeader != 0) {
            st.block[static_cast<std::size_t>(st.nIndex++)] = *pStream->pNextIn++;
            --pStream->nAvailIn;
            // The header ciphertext stays in the block as the first link of the chain; only a copy
            // is decrypted to reach the magic.
            if (st.nIndex == PASSCRYPT_BLOCK_SIZE) {
                st.bHeader = 0;
                Block nonce = st.block;
                rijndael_decrypt_block(nonce, st.key);
                const bool bMatch = std::equal(PASSCRYPT_MAGIC.begin(), PASSCRYPT_MAGIC.end(), nonce.begin());
                // A mismatch returns with the header consumed and bHeader already cleared.
                if ((st.nFlags & PASSCRYPT_FLAG_NO_MAGIC_TEST) == 0 && !bMatch) {
                    nPasscryptError = PASSCRYPT_ERR_KEY_MISMATCH;
                    return PASSCRYPT_DATA_ERROR;
                }
            }
            continue;
        }
        if (pStream->nAvailOut == 0) return PASSCRYPT_OK;
        if (st.nIndex == PASSCRYPT_BLOCK_SIZE) {
            rijndael_encrypt_block(st.block, st.key);
            st.nIndex = 0;
        }
        auto& b = st.block[static_cast<std::size_t>(st.nIndex++)];
        const std::uint8_t c = *pStream->pNextIn;
        *pStream->pNextOut = static_cast<std::uint8_t>(c ^ b);
        // The ciphertext byte replaces the keystream byte just used, as in the encrypt step.
        b = c;
        advance(pStream, 1);
    }
}

int passcrypt_decrypt_end(PasscryptStream* pStream) {
    // Input shorter than 32 bytes never completes the header and ends with PASSCRYPT_ERR_FORMAT;
    // the state is freed either way.
    const bool bHeaderDone = pStream->pState != nullptr && pStream->pState->bHeader == 0;
    free_state(pStream);
    if (!bHeaderDone) {
        nPasscryptError = PASSCRYPT_ERR_FORMAT;
        return PASSCRYPT_DATA_ERROR;
    }
    return PASSCRYPT_OK;
}

// For -1 the text depends on errno, and for -2 on this thread's error number, so it must be called
// before either changes.
const char* passcrypt_error_text(int nResult) {
    if (nResult == PASSCRYPT_SYSTEM_ERROR) return std::strerror(errno);
    if (nResult != PASSCRYPT_DATA_ERROR) return "unknown error";
    switch (nPasscryptError) {
    case PASSCRYPT_ERR_NONE: return "success";
    case PASSCRYPT_ERR_FORMAT: return "bad file format";
    case PASSCRYPT_ERR_KEY_MISMATCH: return "key does not match";
    case PASSCRYPT_ERR_OVERFLOW: return "buffer overflow";
    default: return "unknown error";
    }
}

// Each step gets at most 992 input bytes and a 1056-byte window. That window holds the 32 header
// bytes plus a full chunk, so every step drains its chunk.
int passcrypt_process_buffer(PasscryptStream* pStream, PasscryptFn pStep, PasscryptFn pEnd,
                             std::span<const std::uint8_t> in, std::span<std::uint8_t> out, int& nOutLen) {
    std::array<std::uint8_t, PASSCRYPT_CHUNK_IN> chunk{};
    std::array<std::uint8_t, PASSCRYPT_CHUNK_OUT> window{};
    std::size_t nConsumed = 0;
    std::size_t nProduced = 0;
    bool bEndOfInput = false;
    pStream->nAvailIn = 0;
    // A failure ends the stream but keeps the error that caused it.
    const auto fail = [&](int nResult) {
        // pEnd can set its own error, as decrypt_end does for an unfinished header, so the first
        // error and errno are saved and restored around it.
        const int nError = nPasscryptError;
        const int nErrno = errno;
        pEnd(pStream);
        nPasscryptError = nError;
        errno = nErrno;
        return nResult;
    };
    for (;;) {
        if (pStream->nAvailIn == 0 && !bEndOfInput) {
            const std::size_t n = std::min(in.size() - nConsumed, chunk.size());
            std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(nConsumed), n, chunk.begin());
            nConsumed += n;
            // A short chunk, including an empty one, marks the end. With exactly 992 input bytes,
            // the second pass loads nothing, sets the flag, runs an empty step and ends.
            bEndOfInput = n < chunk.size();
            pStream->pNextIn = chunk.data();
            pStream->nAvailIn = static_cast<int>(n);
        }
        pStream->pNextOut = window.data();
        pStream->nAvailOut = static_cast<int>(window.size());
        if (const int r = pStep(pStream); r != PASSCRYPT_OK) return fail(r);
        const auto nMade = window.size() - static_cast<std::size_t>(pStream->nAvailOut);
        // The check runs before copying, so out is never written past its end and nOutLen keeps
        // its old value.
        if (nMade > out.size() - nProduced) {
            nPasscryptError = PASSCRYPT_ERR_OVERFLOW;
            return fail(PASSCRYPT_DATA_ERROR);
        }
        std::copy_n(window.begin(), nMade, out.begin() + static_cast<std::ptrdiff_t>(nProduced));
        nProduced += nMade;
        // Space left in the window shows the step stopped for lack of input, so the stream can
        // end.
        if (bEndOfInput && pStream->nAvailOut > 0) {
            const int r = pEnd(pStream);
            if (r == PASSCRYPT_OK) nOutLen = static_cast<int>(nProduced);
            return r;
        }
    }
}

int passcrypt_encrypt_buffer(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, int& nOutLen,
                             std::string_view szPassPhrase) {
    PasscryptStream s{};
    if (const int r = passcrypt_encrypt_init(&s, szPassPhrase); r != PASSCRYPT_OK) return r;
    return passcrypt_process_buffer(&s, passcrypt_encrypt_step, passcrypt_encrypt_end, in, out, nOutLen);
}

int passcrypt_decrypt_buffer(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, int& nOutLen,
                             std::string_view szPassPhrase) {
    PasscryptStream s{};
    // Flags are 0, so the magic is always tested.
    if (const int r = passcrypt_decrypt_init(&s, szPassPhrase, 0); r != PASSCRYPT_OK) return r;
    return passcrypt_process_buffer(&s, passcrypt_decrypt_step, passcrypt_decrypt_end, in, out, nOutLen);
}
