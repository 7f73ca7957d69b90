// The web back-end on a fresh board: a FastCGI request made of test strings (its parameters, its
// input in pieces, its output collected) that the handlers read and write through libfcgi's own
// stream functions, and firmware images built for the upload tests.
#pragma once

#include "crc32.h"
#include "settings_fixture.h"
#include "upgrade.h"
#include "web_internal.h"

#include <fcgiapp.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace webtest {

// One libfcgi stream over test data: a reader hands out its pieces one after the other, a writer
// collects everything written through a small buffer.
class FakeStream {
public:
    static constexpr std::size_t kWriteBuf = 64;

    explicit FakeStream(std::vector<std::string> pieces) : m_pieces(std::move(pieces)) {
        std::erase(m_pieces, std::string());
        m_s.isReader = 1;
        m_s.fillBuffProc = fill;
        m_s.data = this;
    }
    FakeStream() {
        m_s.isReader = 0;
        m_s.wrNext = m_buf.data();
        m_s.stop = m_buf.data() + m_buf.size();
        m_s.emptyBuffProc = empty;
        m_s.data = this;
    }
    FakeStream(const FakeStream&) = delete;
    FakeStream& operator=(const FakeStream&) = delete;

    FCGX_Stream* get() { return &m_s; }
    std::string written() const { return m_out + std::string(reinterpret_cast<const char*>(m_buf.data()), m_s.wrNext - m_buf.data()); }
    // Pieces of the input not yet handed out (the input read to its end leaves none).
    std::size_t pieces_left() const { return m_pieces.size() - m_nNext; }

private:
    static void fill(FCGX_Stream* s) {
        auto* self = static_cast<FakeStream*>(s->data);
        if (self->m_nNext == self->m_pieces.size()) {
            s->isClosed = 1;
            s->rdNext = s->stop;
            return;
        }
        auto& piece = self->m_pieces[self->m_nNext++];
        s->rdNext = reinterpret_cast<unsigned char*>(piece.data());
        s->stop = s->rdNext + piece.size();
        s->stopUnget = s->rdNext;
    }
    static void empty(FCGX_Stream* s, int /*doClose*/) {
        auto* self = static_cast<FakeStream*>(s->data);
        self->m_out.append(reinterpret_cast<const char*>(self->m_buf.data()), s->wrNext - self->m_buf.data());
        s->wrNext = self->m_buf.data();
    }

    FCGX_Stream m_s{};
    std::vector<std::string> m_pieces;
    std::size_t m_nNext = 0;
    std::array<unsigned char, kWriteBuf> m_buf{};
    std::string m_out;
};

using WebParams = std::map<std::string, std::string>;

// A request as the HTTP server forwards it.
class FakeRequest {
public:
    explicit FakeRequest(const std::map<std::string, std::string>& params, std::vector<std::string> input = {})
        : m_in(std::move(input)) {
        for (const auto& [k, v] : params) m_env.push_back(k + "=" + v);
        for (auto& e : m_env) m_envp.push_back(e.data());
        m_envp.push_back(nullptr);
        m_req.in = m_in.get();
        m_req.out = m_out.get();
        m_req.err = m_err.get();
        m_req.envp = m_envp.data();
    }
    FCGX_Request* get() { return &m_req; }
    std::string output() const { return m_out.written(); }
    std::size_t input_left() const { return m_in.pieces_left(); }

private:
    std::vector<std::string> m_env;
    std::vector<char*> m_envp;
    FakeStream m_in;
    FakeStream m_out;
    FakeStream m_err;
    FCGX_Request m_req{};
};

inline std::string get_page(const std::string& szScript, const std::string& szUser, const char* szQuery = nullptr) {
    std::map<std::string, std::string> params = {{"REQUEST_METHOD", "GET"}, {"SCRIPT_NAME", "/cgi-bin/admin/" + szScript}};
    if (!szUser.empty()) params["REMOTE_USER"] = szUser;
    if (szQuery != nullptr) params["QUERY_STRING"] = szQuery;
    FakeRequest req(params);
    web_handle_request(req.get());
    return req.output();
}

inline std::string post_form(const std::string& szScript, const std::string& szUser, const std::string& szBody) {
    FakeRequest req({{"REQUEST_METHOD", "POST"},
                     {"SCRIPT_NAME", "/cgi-bin/admin/" + szScript},
                     {"REMOTE_USER", szUser},
                     {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
                     {"CONTENT_LENGTH", std::to_string(szBody.size())}},
                    {szBody});
    web_handle_request(req.get());
    return req.output();
}

inline constexpr const char* kXmlHead = "Content-type: text/xml\r\n\r\n<?xml version=\"1.0\" ?>\n";
inline constexpr const char* kResetMain = "/admin/reset_main.html";
inline constexpr const char* kLocalUpdate = "/admin/localupdate_return.html?rnd=";

// A firmware image with correct checksums; a hook may change the header before the header CRC
// is computed (bFixCrc) or after it.
struct ImageShape {
    std::uint32_t nMagic = UPGRADE_MAGIC;
    std::uint8_t nOs = UPGRADE_OS;
    std::uint8_t nArch = UPGRADE_ARCH;
    std::uint8_t nType = 5;
    std::uint8_t nComp = UPGRADE_COMP;
    std::string szName = UPGRADE_PRODUCT;
    std::int64_t nDataSizeDelta = 0;  // added to the true data size
    std::uint32_t nDataCrcXor = 0;
    bool bHeaderCrcWithField = false;  // the header CRC computed without zeroing its field
};

inline std::vector<std::uint8_t> make_image(const std::vector<std::uint8_t>& data, const ImageShape& shape = {}) {
    UpgradeHeader h;
    h.nMagic = shape.nMagic;
    h.anUnread8 = {0x11111111u, 0x22222222u, 0x33333333u};
    h.nDataSize = static_cast<std::uint32_t>(static_cast<std::int64_t>(data.size()) + shape.nDataSizeDelta);
    h.nDataCrc = crc32(0, data.data(), data.size()) ^ shape.nDataCrcXor;
    h.nOs = shape.nOs;
    h.nArch = shape.nArch;
    h.nType = shape.nType;
    h.nComp = shape.nComp;
    std::memcpy(h.szName.data(), shape.szName.c_str(), std::min(shape.szName.size() + 1, h.szName.size()));
    h.nHeaderCrc = 0x5A5A5A5Au;
    h.nHeaderCrc = shape.bHeaderCrcWithField ? [&] {
        std::array<std::uint8_t, UPGRADE_HEADER_SIZE> b{};
        upgrade_serialize_header(h, b);
        return crc32(0, b.data(), b.size());
    }() : upgrade_header_crc(h);
    std::vector<std::uint8_t> out(UPGRADE_HEADER_SIZE);
    upgrade_serialize_header(h, std::span<std::uint8_t, UPGRADE_HEADER_SIZE>(out.data(), UPGRADE_HEADER_SIZE));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// Bytes that look like no header or delimiter: a counter pattern with CR LF and dashes mixed in.
inline std::vector<std::uint8_t> pattern(std::size_t n, unsigned nSeed = 1) {
    std::vector<std::uint8_t> v(n);
    std::uint32_t x = nSeed * 2654435761u + 1;
    for (auto& b : v) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return v;
}

inline std::string multipart(const std::string& szBoundary, const std::vector<std::uint8_t>& file,
                             const std::string& szAfter = "--\r\n") {
    std::string s = "--" + szBoundary + "\r\n";
    s += "Content-Disposition: form-data; name=\"file\"; filename=\"fw.img\"\r\n";
    s += "Content-Type: application/octet-stream\r\n\r\n";
    s.append(file.begin(), file.end());
    s += "\r\n--" + szBoundary + szAfter;
    return s;
}

// Settings at their defaults with the test secrets, the module's buffer and the account copy.
class WebTest : public SettingsTest {
protected:
    void SetUp() override {
        SettingsTest::SetUp();
        web_reset_state();
        ASSERT_TRUE(web_alloc_buffers());
        web_write_htdigest();
    }
    void TearDown() override {
        oballoc_free(web_state().pReadBuf);
        web_reset_state();
        SettingsTest::TearDown();
    }
};

}  // namespace webtest
