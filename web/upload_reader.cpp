/*
 * Receives a multipart body and stores the content of its first part through UploadIo, up to a
 * size limit. Reader keeps a window [m_nBegin, m_nEnd) over the caller's work buffer. fill
 * compacts the window and reads more, next_line takes the boundary and part-header lines from it,
 * and read_part searches for CR LF plus the boundary. After every outcome, drain reads the rest of
 * the body, so nRead covers all of it.
 */
#include "upload_reader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>

namespace {

class Reader {
public:
    Reader(UploadIo& io, std::span<std::uint8_t> work, std::uint64_t nMaxStore)
        : m_io(io), m_work(work), m_nMaxStore(nMaxStore) {}

    UploadReport run() {
        if (m_work.size() < UPLOAD_WORK_MIN) {
            m_report.nStatus = UPLOAD_ERR_FORMAT;
        } else if (!read_boundary() || !skip_part_headers()) {
            m_report.nStatus = UPLOAD_ERR_FORMAT;
        } else {
            m_report.nStatus = read_part();
        }
        drain();
        return m_report;
    }

private:
    std::size_t held() const { return m_nEnd - m_nBegin; }

    // Moves what is held to the front and reads behind it; false once the body has ended.
    bool fill() {
        if (m_bEnded) return false;
        if (m_nBegin > 0) {
            std::memmove(m_work.data(), m_work.data() + m_nBegin, held());
            m_nEnd -= m_nBegin;
            m_nBegin = 0;
        }
        if (m_nEnd == m_work.size()) return true;
        const std::size_t n = m_io.read(m_work.subspan(m_nEnd));
        m_io.progress();
        m_report.nRead += n;
        m_nEnd += n;
        // The end of the body is sticky, so every later call returns false at once.
        if (n == 0) m_bEnded = true;
        return n > 0;
    }

    // The next line without its line end (LF, or CR LF), at most nMax characters.
    std::optional<std::string_view> next_line(std::size_t nMax) {
        for (;;) {
            const auto* pBegin = m_work.data() + m_nBegin;
            const auto* pLf = static_cast<const std::uint8_t*>(std::memchr(pBegin, '\n', held()));
            if (pLf != nullptr) {
                std::size_t nLen = static_cast<std::size_t>(pLf - pBegin);
                m_nBegin += nLen + 1;
                if (nLen > 0 && pBegin[nLen - 1] == '\r') --nLen;
                // A line longer than nMax without its line end is refused, but it has already been
                // consumed.
                if (nLen > nMax) return std::nullopt;
                // The view points into m_work and stays valid only until the next fill moves the
                // held bytes.
                return std::string_view(reinterpret_cast<const char*>(pBegin), nLen);
            }
            // Without an LF, reading continues until nMax + 1 bytes are held, enough for a full
            // line and its CR. For example, with nMax 70, 71 held bytes keep reading and 72 fail.
            if (held() > nMax + 1 || !fill()) return std::nullopt;
        }
    }

    bool read_boundary() {
        const auto line = next_line(UPLOAD_BOUNDARY_MAX);
        if (!line || line->size() < 3 || line->substr(0, 2) != "--") return false;
        // Between two parts the delimiter is CR LF and the boundary line.
        m_delimiter[0] = '\r';
        m_delimiter[1] = '\n';
        std::memcpy(m_delimiter.data() + 2, line->data(), line->size());
        // For example, the line "--abc" gives the 7-byte delimiter CR LF "--abc". A line of
        // UPLOAD_BOUNDARY_MAX characters still fits thanks to the array's 2 extra bytes.
        m_nDelimiter = line->size() + 2;
        return true;
    }

    bool skip_part_headers() {
        // At most UPLOAD_HEADER_LINES_MAX header lines are skipped unread, followed by the empty
        // line that ends them; one more header line fails.
        for (int i = 0; i <= UPLOAD_HEADER_LINES_MAX; ++i) {
            const auto line = next_line(UPLOAD_HEADER_LINE_MAX);
            if (!line) return false;
            if (line->empty()) return true;
        }
        return false;
    }

    // Stores bytes of the file part, up to the limit; false once the limit is passed or a write
    // failed.
    bool store(const std::uint8_t* p, std::size_t n, int& nStatus) {
        // When n exceeds the room left under nMaxStore, the bytes that fit are still written
        // before TOO_LARGE is reported.
        const std::uint64_t nRoom = m_nMaxStore - m_report.nStored;
        const std::size_t nTake = static_cast<std::size_t>(std::min<std::uint64_t>(n, nRoom));
        if (nTake > 0 && !m_io.write(std::span<const std::uint8_t>(p, nTake))) {
            nStatus = UPLOAD_ERR_STORE;
            return false;
        }
        m_report.nStored += nTake;
        if (nTake < n) {
            nStatus = UPLOAD_ERR_TOO_LARGE;
            return false;
        }
        return true;
    }

    int read_part() {
        const std::boyer_moore_searcher search(m_delimiter.begin(), m_delimiter.begin() + static_cast<std::ptrdiff_t>(m_nDelimiter));
        // The last nKeep bytes held may start the delimiter: they wait for the next read.
        const std::size_t nKeep = m_nDelimiter - 1;
        int nStatus = UPLOAD_OK;
        for (;;) {
            std::uint8_t* pBegin = m_work.data() + m_nBegin;
            std::uint8_t* pEnd = m_work.data() + m_nEnd;
            std::uint8_t* pFound = std::search(pBegin, pEnd, search);
            if (pFound != pEnd) {
                // m_nBegin moves past the delimiter before the store, and whatever follows the
                // delimiter is left for drain.
                m_nBegin += static_cast<std::size_t>(pFound - pBegin) + m_nDelimiter;
                store(pBegin, static_cast<std::size_t>(pFound - pBegin), nStatus);
                return nStatus;
            }
            // With a 7-byte delimiter, nKeep is 6, so of 100 held bytes, 94 are stored and 6 are
            // kept in case a delimiter is split across reads.
            if (held() > nKeep) {
                const std::size_t n = held() - nKeep;
                if (!store(pBegin, n, nStatus)) return nStatus;
                m_nBegin += n;
            }
            if (!fill()) {
                // The body ended: only a tail that could still have become the delimiter is not
                // the file's.
                const std::uint8_t* pHeldEnd = m_work.data() + m_nEnd;
                // The longest held suffix that matches the start of the delimiter is withheld. For
                // example, a body ending in "data" CR LF "--" stores only up to "data".
                std::size_t nTail = std::min(held(), nKeep);
                while (nTail > 0 && std::memcmp(pHeldEnd - nTail, m_delimiter.data(), nTail) != 0) --nTail;
                store(m_work.data() + m_nBegin, held() - nTail, nStatus);
                return nStatus == UPLOAD_OK ? UPLOAD_ERR_TRUNCATED : nStatus;
            }
        }
    }

    void drain() {
        m_nBegin = m_nEnd = 0;
        while (fill()) m_nBegin = m_nEnd;
    }

    UploadIo& m_io;
    std::span<std::uint8_t> m_work;
    std::uint64_t m_nMaxStore;
    UploadReport m_report;
    std::size_t m_nBegin = 0;
    std::size_t m_nEnd = 0;
    bool m_bEnded = false;
    std::array<std::uint8_t, UPLOAD_BOUNDARY_MAX + 2> m_delimiter{};
    std::size_t m_nDelimiter = 0;
};

} // namespace

UploadReport upload_receive(UploadIo& io, std::span<std::uint8_t> work, std::uint64_t nMaxStore) {
    return Reader(io, work, nMaxStore).run();
}
