// Randomised input for the two parsers that fuzz/fuzz_web_form.cpp and fuzz/fuzz_web_upload.cpp
// fuzz: form bodies and queries built from real pieces, then mutated; multipart bodies around
// real images, cut, mutated and read in random pieces. Fixed seeds, so a failure repeats; the
// sanitizers catch what the checks here do not.
#include "web_test_util.h"

#include "upload_reader.h"

#include <gtest/gtest.h>

#include <random>

using namespace webtest;

namespace {

class WebFuzz : public ::testing::Test {
protected:
    // The generator is a member, so each test gets a fresh fixture that starts at the same seed,
    // and the draws in one test never shift the draws in the other.
    std::mt19937 rng{20250214};
    // Returns 0..n-1 as rng() modulo n, so n must be at least 1. Every caller here passes a
    // constant, a non-empty vector's size or a string size checked non-empty.
    int below(int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); }
    template <typename T>
    const T& pick(const std::vector<T>& v) {
        return v[static_cast<std::size_t>(below(static_cast<int>(v.size())))];
    }
    void mutate(std::string& s) {
        // below(8) - 3 ranges from -3 to 4, so four of the eight draws leave the string alone and
        // the rest make one to four edits. The loop also stops early once the string has been cut
        // to nothing.
        for (int i = below(8) - 3; i > 0 && !s.empty(); --i) {
            const auto p = static_cast<std::size_t>(below(static_cast<int>(s.size())));
            switch (below(4)) {
            // Overwrites one byte with a random byte, which may equal the old one.
            case 0: s[p] = static_cast<char>(rng()); break;
            case 1: s.erase(p, 1); break;
            case 2: s.insert(p, 1, static_cast<char>(rng())); break;
            // Truncates at p; since p < size this always shortens the string, possibly to empty.
            default: s.resize(p); break;
            }
        }
    }
};

// Serves the body to the upload reader in random chunks and collects everything written back in
// m_stored, so a test can compare stored bytes with the part it built.
class StringIo : public UploadIo {
public:
    StringIo(const std::string& body, std::mt19937& rng) : m_body(body), m_rng(rng) {}
    std::size_t read(std::span<std::uint8_t> out) override {
        // The chunk is the smallest of the caller's buffer, a random 1..3000 bytes and what is
        // left of the body. Example: with a 4096-byte buffer, a draw of 1200 and 500 bytes left, n
        // = 500. Once m_nAt reaches the end, n is 0.
        const std::size_t n = std::min({out.size(), static_cast<std::size_t>(1 + m_rng() % 3000), m_body.size() - m_nAt});
        std::memcpy(out.data(), m_body.data() + m_nAt, n);
        m_nAt += n;
        return n;
    }
    bool write(std::span<const std::uint8_t> data) override {
        m_stored.append(reinterpret_cast<const char*>(data.data()), data.size());
        return true;
    }
    std::string m_stored;

private:
    // Held by reference, so the body must outlive this object; in the test both live in the same
    // loop iteration.
    const std::string& m_body;
    // Shares the fixture's generator, so chunk sizes come from the same sequence as the test's
    // other draws.
    std::mt19937& m_rng;
    std::size_t m_nAt = 0;
};

TEST_F(WebFuzz, FormDecoderStaysInsideItsLimits) {
    const std::vector<std::string> names = {"szDevName", "nEnc", "nEnc_CM", "szPriComKey", "nVPort", "x"};
    const std::vector<std::string> values = {"", "1", "%41", "%4", "%", "+", "a%20b", "%zz", std::string(200, 'v'), "&", "="};
    for (int i = 0; i < 4000; ++i) {
        std::string body;
        // Zero to five fields joined by '&'; one draw in five drops the '=' so a name runs
        // straight into its value.
        for (int f = below(6); f > 0; --f) body += (body.empty() ? "" : "&") + pick(names) + (below(5) ? "=" : "") + pick(values);
        mutate(body);
        // Limits of 1..130 bytes, while one sample value alone is 200 bytes long, so many fields
        // overrun the output buffer.
        const int nLimit = 1 + below(130);
        // The limit and one guard byte: the guard must stay untouched.
        std::vector<char> out(static_cast<std::size_t>(nLimit) + 1, '\x7f');
        web_get_form_field(body.c_str(), pick(names).c_str(), out.data(), nLimit);
        ASSERT_EQ('\x7f', out.back()) << body;
        const WebQuery q = web_parse_query(body.c_str());
        // Whatever the body, the query parser reports between zero and two items.
        ASSERT_GE(q.nItems, 0);
        ASSERT_LE(q.nItems, 2);
        const std::string esc = web_xml_escape(body);
        // The escaped text must hold none of the four XML-special characters, however the body was
        // mutated.
        ASSERT_EQ(std::string::npos, esc.find_first_of("<>\"'")) << body;
    }
}

TEST_F(WebFuzz, UploadReaderReadsEverythingAndStoresOnlyThePart) {
    const auto image = make_image(pattern(3000));
    const std::string file(image.begin(), image.end());
    int nOk = 0;
    for (int i = 0; i < 3000; ++i) {
        // One boundary in four is a run of 1..300 dashes, which can be longer than
        // UPLOAD_BOUNDARY_MAX; the rest are short fixed-form boundaries.
        const std::string boundary = below(4) == 0 ? std::string(static_cast<std::size_t>(1 + below(300)), '-') : "----fw" + std::to_string(below(9));
        // The tail either closes the body right after the file part or adds a second form field
        // and then the closing boundary.
        std::string body = multipart(boundary, image, below(2) ? "--\r\n" : "\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nz\r\n--" + boundary + "--");
        const bool bMutated = below(3) == 0;
        if (bMutated) mutate(body);
        // One body in ten gets up to 4999 trailing copies of one random byte.
        if (below(10) == 0) body += std::string(static_cast<std::size_t>(below(5000)), static_cast<char>(rng()));
        StringIo io(body, rng);
        std::vector<std::uint8_t> work(UPLOAD_WORK_MIN + static_cast<std::size_t>(below(3000)));
        // One round in four gets a storage limit below 4000 bytes; the rest get 1 MiB.
        const std::uint64_t nMax = below(4) == 0 ? static_cast<std::uint64_t>(below(4000)) : 1 << 20;
        const UploadReport r = upload_receive(io, work, nMax);
        // The reader must drain the whole body even when it rejects it, and its counts must match
        // what was actually written.
        ASSERT_EQ(body.size(), r.nRead);
        ASSERT_EQ(io.m_stored.size(), r.nStored);
        ASSERT_LE(r.nStored, nMax);
        if (r.nStatus == UPLOAD_OK) {
            upgrade_check_image(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(io.m_stored.data()), io.m_stored.size()));
            // The stored bytes must equal the file exactly only when the body is unmutated, the
            // limit holds the whole file and the boundary plus two more bytes fits
            // UPLOAD_BOUNDARY_MAX.
            if (!bMutated && nMax >= file.size() && boundary.size() <= UPLOAD_BOUNDARY_MAX - 2) {
                ASSERT_EQ(file, io.m_stored);
                ++nOk;
            }
        }
    }
    // This keeps the exact comparison from passing by never running: over 500 of the 3000 rounds
    // must reach it.
    EXPECT_GT(nOk, 500);
}

}  // namespace
