// Container decryption on any bytes. The first byte picks the pass phrase, the output room and the
// stream's windows; the rest is the container. A container opens only to its length less 32 and
// only into room enough for it; the stream, with the magic test off, gives one byte per byte
// behind the header whatever its windows; and the input, taken as plaintext, comes back whole.
#include "passcrypt.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace {

constexpr std::array<std::string_view, 3> kPhrases = {"02:00:00:00:00:01@127.0.0.1@255.0.0.0@127.0.0.1", "",
                                                       "abcdefghijklmnopqrstuvwxyz0123456"};

std::size_t stream_decrypt(const std::vector<std::uint8_t>& in, std::string_view szPhrase, std::size_t nInWindow,
                           std::size_t nOutWindow) {
    PasscryptStream s{};
    if (passcrypt_decrypt_init(&s, szPhrase, PASSCRYPT_FLAG_NO_MAGIC_TEST) != PASSCRYPT_OK) std::abort();
    std::vector<std::uint8_t> window(nOutWindow);
    std::size_t nFed = 0;
    std::size_t nMadeAll = 0;
    for (;;) {
        const std::size_t nIn = std::min(nInWindow, in.size() - nFed);
        s.pNextIn = in.data() + nFed;
        s.nAvailIn = static_cast<int>(nIn);
        s.pNextOut = window.data();
        s.nAvailOut = static_cast<int>(window.size());
        if (passcrypt_decrypt_step(&s) != PASSCRYPT_OK) std::abort();
        const std::size_t nMade = window.size() - static_cast<std::size_t>(s.nAvailOut);
        nFed += nIn - static_cast<std::size_t>(s.nAvailIn);
        nMadeAll += nMade;
        if (nFed == in.size() && nMade == 0) break;
    }
    const int r = passcrypt_decrypt_end(&s);
    if ((r == PASSCRYPT_OK) != (in.size() >= PASSCRYPT_HEADER_SIZE)) std::abort();
    return nMadeAll;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
    if (nSize == 0 || nSize > 8192) return 0;
    const std::uint8_t nPick = pData[0];
    const std::string_view szPhrase = kPhrases[nPick % kPhrases.size()];
    const std::vector<std::uint8_t> in(pData + 1, pData + nSize);

    // The whole container through the buffer driver, into room enough or too little.
    const std::size_t nRoom = (nPick & 0x80) != 0 ? in.size() / 2 : in.size();
    std::vector<std::uint8_t> out(nRoom);
    int nLen = -1;
    const int r = passcrypt_decrypt_buffer(in, out, nLen, szPhrase);
    if (r == PASSCRYPT_OK) {
        if (in.size() < PASSCRYPT_HEADER_SIZE || nLen != static_cast<int>(in.size()) - PASSCRYPT_HEADER_SIZE ||
            static_cast<std::size_t>(nLen) > nRoom)
            std::abort();
    } else if (r != PASSCRYPT_DATA_ERROR || nLen != -1) {
        std::abort();
    }

    // The stream in small windows, the magic not tested.
    const std::size_t nMade = stream_decrypt(in, szPhrase, 1 + (nPick >> 2) % 40, 1 + (nPick >> 3) % 33);
    if (nMade != (in.size() > PASSCRYPT_HEADER_SIZE ? in.size() - PASSCRYPT_HEADER_SIZE : 0)) std::abort();

    // The input as plaintext: a container 32 bytes longer that opens to it again.
    std::vector<std::uint8_t> container(in.size() + PASSCRYPT_HEADER_SIZE);
    int nContainer = 0;
    if (passcrypt_encrypt_buffer(in, container, nContainer, szPhrase) != PASSCRYPT_OK ||
        nContainer != static_cast<int>(container.size()))
        std::abort();
    std::vector<std::uint8_t> back(in.size());
    int nBack = -1;
    if (passcrypt_decrypt_buffer(container, back, nBack, szPhrase) != PASSCRYPT_OK || back != in) std::abort();
    return 0;
}
