// Randomised input for the two parsers that fuzz/fuzz_discover_request.cpp and
// fuzz/fuzz_passcrypt.cpp fuzz: requests built from real pieces (valid containers among them),
// then cut, mutated and mixed with raw bytes; containers mutated, cut and fed in random windows.
// Fixed seeds, so a failure repeats; the sanitizers catch what the checks here do not.
#include "discover_internal.h"
#include "passcrypt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Feeds random discovery requests to the request and settings parsers, and random sealed
// containers to the decryptor. A fixed Mersenne Twister seed makes every run see the same inputs.
// Requests are built from real heads, tags and values, sometimes with a container sealed under the
// device's pass phrase or another one, and then mutated, cut and padded. Each result is checked
// for what the parsers promise: a kind in range, terminated fixed fields and a payload within its
// buffer. A decryption must either yield the whole plaintext or report one of three errors, with
// the length left at -1.
constexpr const char* kMac = "02:00:00:00:00:01";
constexpr const char* kPhrase = "02:00:00:00:00:01@127.0.0.1@255.0.0.0@127.0.0.1";

class DiscoverFuzz : public ::testing::Test {
protected:
    std::mt19937 rng{20250113};
    // below(n) reduces the generator's output modulo n, giving 0 to n-1, so n must be positive.
    // pick therefore needs a non-empty vector.
    int below(int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); }
    template <typename T>
    const T& pick(const std::vector<T>& v) {
        return v[static_cast<std::size_t>(below(static_cast<int>(v.size())))];
    }

    // The output is sized to the plaintext plus the header. EXPECT is used rather than ASSERT
    // because gtest's fatal assertions cannot appear in a function that returns a value.
    std::string container(const std::string& szPlain, const std::string& szPhrase) {
        std::vector<std::uint8_t> out(szPlain.size() + PASSCRYPT_HEADER_SIZE);
        int n = 0;
        EXPECT_EQ(PASSCRYPT_OK, passcrypt_encrypt_buffer(std::vector<std::uint8_t>(szPlain.begin(), szPlain.end()), out, n, szPhrase));
        return std::string(out.begin(), out.end());
    }

    std::string random_request() {
        static const std::vector<std::string> heads = {
            "<discover version=doccam1.3 action=ping_request>", "<discover version=doccam1.3 action=auth_request>",
            "<discover version=doccam1.3 action=get_setting_request>", "<discover version=doccam1.3 action=set_request>",
            "<discover version=doccam1.3 action=", "<discover>", ""};
        static const std::vector<std::string> tags = {"from Mac", "to Mac", "user", "Ppassword", "MAC address", "ip address",
                                                      "netmask", "gateway", "text", ""};
        static const std::vector<std::string> values = {kMac, "  aa:bb:cc:dd:ee:ff  ", "", std::string(40, 'v'), kPhrase,
                                                        "10.0.0.1", "255.255.255.0", "<", "\r\n", std::string(1, '\0')};
        std::string s = pick(heads) + "\r\n";
        // Every other request starts whole: the right tags for its kind, to this device.
        if (below(2) == 0) s += std::string("<from Mac>aa</from Mac><to Mac>") + kMac + "</to Mac><user>" + kMac + "</user>";
        // Adds 0 to 5 tag lines, about a third of them without a closing tag.
        for (int i = below(6); i > 0; --i) {
            const std::string& tag = pick(tags);
            s += "<" + tag + ">" + pick(values) + (below(3) == 0 ? "" : "</" + tag + ">") + "\r\n";
        }
        if (below(2) == 0) {
            const std::string c = container(pick(values) + "<text>Auth</text>", below(4) == 0 ? "other" : kPhrase);
            // One container in five announces a false length, from -100 to 1898, instead of its
            // true size.
            const int nLen = below(5) == 0 ? below(2000) - 100 : static_cast<int>(c.size());
            s += "<encrypt length=" + std::to_string(nLen) + ">" + c;
        }
        // below(8) - 4 ranges from -4 to 3, so about half the requests stay unmutated and the rest
        // get 1 to 3 edits: overwrite, delete or insert one byte, or cut at p.
        for (int i = below(8) - 4; i > 0 && !s.empty(); --i) {
            const auto p = static_cast<std::size_t>(below(static_cast<int>(s.size())));
            switch (below(4)) {
            case 0: s[p] = static_cast<char>(rng()); break;
            case 1: s.erase(p, 1); break;
            case 2: s.insert(p, 1, static_cast<char>(rng())); break;
            default: s.resize(p); break;
            }
        }
        if (below(10) == 0) s += std::string(static_cast<std::size_t>(below(1500)), static_cast<char>(rng()));
        // Every request fits the module's receive buffer, less one byte.
        return s.substr(0, DISCOVER_BUF_SIZE - 1);
    }
};

TEST_F(DiscoverFuzz, RequestParserStaysInsideItsBuffers) {
    const DiscoverIdentity id{[] { return std::string(kMac); }, kMac, kPhrase};
    int anKinds[5] = {};
    for (int i = 0; i < 4000; ++i) {
        const std::string s = random_request();
        const std::vector<char> in(s.begin(), s.end());  // exactly its size on the heap
        DiscoverRequest req;
        // The payload is prefilled with 'p', so a NUL at nPayloadLen proves the parser wrote its
        // own terminator.
        std::vector<char> payload(DISCOVER_BUF_SIZE, 'p');
        const int nKind = discover_parse_request(in, id, req, payload);
        ASSERT_GE(nKind, DISCOVER_REQ_NONE);
        ASSERT_LE(nKind, DISCOVER_REQ_SET);
        ++anKinds[nKind];
        // Each fixed-size field must hold a NUL somewhere within its array, whatever the input
        // did.
        ASSERT_NE(nullptr, std::memchr(req.szFromMac.data(), '\0', req.szFromMac.size()));
        ASSERT_NE(nullptr, std::memchr(req.szToMac.data(), '\0', req.szToMac.size()));
        ASSERT_NE(nullptr, std::memchr(req.szUser.data(), '\0', req.szUser.size()));
        if (nKind == DISCOVER_REQ_SET) {
            ASSERT_GE(req.nPayloadLen, 0);
            ASSERT_LT(static_cast<std::size_t>(req.nPayloadLen), payload.size());
            ASSERT_EQ('\0', payload[static_cast<std::size_t>(req.nPayloadLen)]);
        }
        // The same raw bytes go to the settings parser. Its result is not checked; only the
        // sanitizers judge it.
        discover_parse_settings(std::string_view(in.data(), in.size()));
    }
    // The random requests reach every kind, so the checks above meet every path.
    for (int k = DISCOVER_REQ_NONE; k <= DISCOVER_REQ_SET; ++k) EXPECT_GT(anKinds[k], 0) << "kind " << k;
}

TEST_F(DiscoverFuzz, ContainersOfAnyBytes) {
    int nOpened = 0;
    for (int i = 0; i < 3000; ++i) {
        std::string plain(static_cast<std::size_t>(below(1500)), '\0');
        for (auto& c : plain) c = static_cast<char>(rng());
        std::string c = container(plain, kPhrase);
        if (below(2) == 0) {
            for (int n = 1 + below(4); n > 0 && !c.empty(); --n) c[static_cast<std::size_t>(below(static_cast<int>(c.size())))] ^= static_cast<char>(1 + below(255));
        }
        // One container in four is cut to a random length from 0 up to its full size.
        if (below(4) == 0) c.resize(static_cast<std::size_t>(below(static_cast<int>(c.size()) + 1)));
        const std::vector<std::uint8_t> in(c.begin(), c.end());
        // One decryption in five gets room for only half the input, which drives the overflow
        // error.
        const std::size_t nRoom = below(5) == 0 ? in.size() / 2 : in.size();
        std::vector<std::uint8_t> out(nRoom);
        int nLen = -1;
        const int r = passcrypt_decrypt_buffer(in, out, nLen, below(6) == 0 ? "wrong" : kPhrase);
        if (r == PASSCRYPT_OK) {
            ++nOpened;
            // A successful decryption always yields the input less 32 bytes of container overhead.
            ASSERT_GE(in.size(), 32u);
            ASSERT_EQ(static_cast<int>(in.size()) - 32, nLen);
        } else {
            ASSERT_EQ(PASSCRYPT_DATA_ERROR, r);
            ASSERT_EQ(-1, nLen);
            const int e = passcrypt_get_error();
            ASSERT_TRUE(e == PASSCRYPT_ERR_FORMAT || e == PASSCRYPT_ERR_KEY_MISMATCH || e == PASSCRYPT_ERR_OVERFLOW) << e;
        }
    }
    // Around a fifth of the 3000 containers stay whole, get full room and the right phrase.
    // Requiring over 100 openings ensures the success branch is exercised, not just the errors.
    EXPECT_GT(nOpened, 100);
}

}  // namespace
