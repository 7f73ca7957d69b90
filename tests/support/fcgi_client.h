// The web server's side of FastCGI, written from the protocol: one request over a TCP or Unix-domain
// connection (begin, parameters, input), the responder's output collected up to its end-of-request
// record.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace webtest {

// FastCGI record types; these are the only ones built or looked at here.
inline constexpr std::uint8_t kFcgiBeginRequest = 1;
inline constexpr std::uint8_t kFcgiEndRequest = 3;
inline constexpr std::uint8_t kFcgiParams = 4;
inline constexpr std::uint8_t kFcgiStdin = 5;
inline constexpr std::uint8_t kFcgiStdout = 6;

// Builds one record: an eight-byte header (version 1, type, request id 1, two-byte big-endian
// length, padding count, reserved), then the content padded to a multiple of eight. For example,
// 13 content bytes get 3 padding bytes and 16 get none. Content must stay under 65536 bytes to fit
// the length field.
inline std::string fcgi_record(std::uint8_t nType, const std::string& content) {
    const auto n = static_cast<std::uint16_t>(content.size());
    const std::uint8_t nPad = static_cast<std::uint8_t>((8 - n % 8) % 8);
    std::string r = {1, static_cast<char>(nType), 0, 1, static_cast<char>(n >> 8), static_cast<char>(n & 0xFF),
                     static_cast<char>(nPad), 0};
    return r + content + std::string(nPad, '\0');
}

// Name-value length encoding: a length under 128 takes one byte, anything larger takes four
// big-endian bytes with the top bit set, so 300 becomes 80 00 01 2C.
inline void fcgi_length(std::string& out, std::size_t n) {
    if (n < 128) {
        out.push_back(static_cast<char>(n));
        return;
    }
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(((n | 0x80000000u) >> s) & 0xFF));
}

class FcgiConnection {
public:
    FcgiConnection(const std::string& szAddr, std::uint16_t nPort) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(nPort);
        inet_pton(AF_INET, szAddr.c_str(), &a.sin_addr);
        m_bConnected = ::connect(m_fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    }
    explicit FcgiConnection(const std::string& szSocketPath) : m_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // A path that leaves no room for its terminating NUL leaves the object unconnected.
        if (szSocketPath.size() >= sizeof a.sun_path) return;
        std::memcpy(a.sun_path, szSocketPath.c_str(), szSocketPath.size() + 1);
        m_bConnected = ::connect(m_fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    }
    ~FcgiConnection() { close(); }
    FcgiConnection(const FcgiConnection&) = delete;
    FcgiConnection& operator=(const FcgiConnection&) = delete;

    bool connected() const { return m_bConnected; }

    bool send_request(const std::vector<std::pair<std::string, std::string>>& params, const std::string& body) {
        // The begin-request body asks for the responder role (1) with flags zero, so
        // keep-connection is not requested and the application closes the connection after
        // responding.
        std::string s = fcgi_record(kFcgiBeginRequest, std::string({0, 1, 0, 0, 0, 0, 0, 0}));
        std::string p;
        for (const auto& [k, v] : params) {
            fcgi_length(p, k.size());
            fcgi_length(p, v.size());
            p += k + v;
        }
        // An empty params record here, and an empty stdin record below, each mark the end of their
        // stream.
        s += fcgi_record(kFcgiParams, p) + fcgi_record(kFcgiParams, "");
        // Chunks of 30000 bytes keep every stdin record within the two-byte length field.
        for (std::size_t i = 0; i < body.size(); i += 30000) s += fcgi_record(kFcgiStdin, body.substr(i, 30000));
        s += fcgi_record(kFcgiStdin, "");
        for (std::size_t done = 0; done < s.size();) {
            // MSG_NOSIGNAL turns a closed peer into a failed send instead of SIGPIPE; partial
            // sends are resumed from where they stopped.
            const ssize_t n = ::send(m_fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // The responder's standard output up to its end-of-request record; nothing on a timeout.
    std::optional<std::string> read_response(int nTimeoutMs) {
        std::string out;
        for (;;) {
            std::string head;
            if (!read_exact(8, head, nTimeoutMs)) return std::nullopt;
            // Header bytes 4 and 5 hold the content length and byte 6 the padding, which is read
            // along with the content and then dropped.
            const auto nLen = static_cast<std::size_t>(static_cast<std::uint8_t>(head[4]) << 8 | static_cast<std::uint8_t>(head[5]));
            std::string content;
            if (!read_exact(nLen + static_cast<std::uint8_t>(head[6]), content, nTimeoutMs)) return std::nullopt;
            // Records of any other type, such as standard error, are read in full and ignored.
            if (head[1] == kFcgiStdout) out += content.substr(0, nLen);
            if (head[1] == kFcgiEndRequest) return out;
        }
    }

    // Resets the connection instead of closing it in order.
    void abort() {
        // A linger time of zero makes close send a reset instead of a normal shutdown.
        const linger l{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close();
    }

    void close() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    bool read_exact(std::size_t n, std::string& out, int nTimeoutMs) {
        out.clear();
        while (out.size() < n) {
            pollfd p{m_fd, POLLIN, 0};
            // The timeout applies to each wait for data, not to the whole read, so a slow trickle
            // can take longer in total.
            if (::poll(&p, 1, nTimeoutMs) != 1) return false;
            char buf[4096];
            // Reading at most what is still missing keeps the next record's bytes out of this one.
            const ssize_t r = ::recv(m_fd, buf, std::min(sizeof buf, n - out.size()), 0);
            if (r <= 0) return false;
            out.append(buf, static_cast<std::size_t>(r));
        }
        return true;
    }

    int m_fd;
    bool m_bConnected = false;
};

}  // namespace webtest
