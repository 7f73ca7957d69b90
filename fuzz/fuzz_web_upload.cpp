// A firmware upload body as the web server forwards it, in pieces whose sizes the first input
// bytes choose, through the multipart reader with a small work buffer and storage limit; what it
// stored then goes through the image check, as the web back-end does with every upload. The reader reads the body to its end,
// stores no more than its limit and only bytes of the body.
#include "upgrade.h"
#include "upload_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace {

class FuzzIo : public UploadIo {
public:
    FuzzIo(std::span<const std::uint8_t> body, std::size_t nPiece) : m_body(body), m_nPiece(nPiece) {}
    std::size_t read(std::span<std::uint8_t> out) override {
        const std::size_t n = std::min({out.size(), m_nPiece, m_body.size() - m_nAt});
        std::memcpy(out.data(), m_body.data() + m_nAt, n);
        m_nAt += n;
        return n;
    }
    bool write(std::span<const std::uint8_t> data) override {
        m_stored.insert(m_stored.end(), data.begin(), data.end());
        return true;
    }
    std::vector<std::uint8_t> m_stored;

private:
    std::span<const std::uint8_t> m_body;
    std::size_t m_nPiece;
    std::size_t m_nAt = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
    if (nSize < 2) return 0;
    const std::size_t nPiece = 1 + pData[0] % 64 * 97;
    const std::uint64_t nMax = 1 + std::uint64_t{pData[1]} * 257;
    const std::span<const std::uint8_t> body(pData + 2, nSize - 2);
    FuzzIo io(body, nPiece);
    std::vector<std::uint8_t> work(UPLOAD_WORK_MIN + pData[0] % 3 * 1000);
    const UploadReport r = upload_receive(io, work, nMax);
    if (r.nRead != body.size() || r.nStored != io.m_stored.size() || r.nStored > nMax || r.nStored > body.size()) std::abort();
    if (r.nStatus < UPLOAD_OK || r.nStatus > UPLOAD_ERR_STORE) std::abort();
    upgrade_check_image(io.m_stored);
    return 0;
}
