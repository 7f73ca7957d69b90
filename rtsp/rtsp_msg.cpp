// RTSP message framing, request and response parsing, and the error replies.
#include "rtsp_state.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Pairs a reason phrase with its status code; kPhrases ends with a null row whose code -1 stops
// the lookup.
struct RtspStatusPhrase {
    const char* szText;
    int nCode;
};

constexpr std::array<RtspStatusPhrase, 47> kPhrases = {{
    {"Continue", 100}, {"OK", 200}, {"Created", 201}, {"Accepted", 202},
    {"Non-Authoritative Information", 203}, {"No Content", 204}, {"Reset Content", 205},
    {"Partial Content", 206}, {"Multiple Choices", 300}, {"Moved Permanently", 301},
    {"Moved Temporarily", 302}, {"Bad Request", 400}, {"Unauthorized", 401}, {"Payment Required", 402},
    {"Forbidden", 403}, {"Not Found", 404}, {"Method Not Allowed", 405}, {"Not Acceptable", 406},
    {"Proxy Authentication Required", 407}, {"Request Time-out", 408}, {"Conflict", 409}, {"Gone", 410},
    {"Length Required", 411}, {"Precondition Failed", 412}, {"Request Entity Too Large", 413},
    {"Request-URI Too Large", 414}, {"Unsupported Media Type", 415}, {"Bad Extension", 420},
    {"Invalid Parameter", 450}, {"Parameter Not Understood", 451}, {"Conference Not Found", 452},
    {"Not Enough Bandwidth", 453}, {"Session Not Found", 454}, {"Method Not Valid In This State", 455},
    {"Header Field Not Valid for Resource", 456}, {"Invalid Range", 457}, {"Parameter Is Read-Only", 458},
    {"Unsupported transport", 461}, {"Internal Server Error", 500}, {"Not Implemented", 501},
    {"Bad Gateway", 502}, {"Service Unavailable", 503}, {"Gateway Time-out", 504},
    {"RTSP Version Not Supported", 505}, {"Option not supported", 551}, {"Extended Error:", 911},
    {nullptr, -1},
}};

// rtsp_parse_request returns the position of the matching name here, so reordering the names
// changes the method numbers callers see; the names are compared case-sensitively.
constexpr std::array<const char*, 11> kMethods = {"DESCRIBE", "ANNOUNCE", "GET_PARAMETERS", "OPTIONS",
                                                  "PAUSE",    "PLAY",     "RECORD",         "REDIRECT",
                                                  "SETUP",    "SET_PARAMETER", "TEARDOWN"};

// A declared body longer than the request buffer is rejected as invalid.
constexpr int kMaxContentLength = RTSP_BUF_SIZE;
constexpr int kMsgNul = RTSP_MSG_NUL;

// Walks the first buffered message. Returns 1 (complete), 0 (not yet), -1 (invalid
// Content-Length) or kMsgNul; on 1 the header and body lengths are filled.
int walk_msg(const RtspConn* pConn, int* pHeaderLen, int* pBodyLen, bool bReport) {
    // Only the first nRequestLen bytes are examined; lines end at CR, LF or NUL, and a NUL reached
    // before a terminator ends the walk with kMsgNul.
    const char* b = pConn->szRequest.data();
    const int L = pConn->nRequestLen;
    int pos = 0;
    int nBody = 0;
    bool bSeenLength = false;
    while (pos <= L) {
        while (pos < L && b[pos] != '\r' && b[pos] != '\n' && b[pos] != '\0') ++pos;
        // A line whose terminator has not arrived yet means more data must be read first.
        if (pos >= L) return 0;
        if (b[pos] == '\0') return kMsgNul;
        int nTerm = 0;
        char cFirst = 0;
        bool bSame = true;
        int q = pos;
        // Measures the run of CR and LF after a line, letting spaces and tabs sit inside the run
        // only while fewer than three terminators have been seen.
        while (q < L) {
            const char c = b[q];
            if (c == '\r' || c == '\n') {
                if (nTerm == 0) cFirst = c;
                else if (c != cFirst) bSame = false;
                ++nTerm;
            } else if (!((c == ' ' || c == '\t') && nTerm < 3)) {
                break;
            }
            ++q;
        }
        // The header ends on more than two terminators, or on exactly two equal ones: "\r\n\r\n"
        // (4) or "\n\n" (2, same) end it, while "\r\n" (2, different) is one line end.
        if (nTerm > 2 || (nTerm == 2 && bSame)) {
            // The header is complete but the body is not all buffered yet.
            if (L < q + nBody) return 0;
            *pHeaderLen = q;
            *pBodyLen = nBody;
            return 1;
        }
        pos = q;
        if (pos >= L) return 0;
        // Only the first Content-Length line counts; its name is matched case-insensitively, and
        // later copies are ignored.
        if (!bSeenLength && strncasecmp(b + pos, "Content-Length", 14) == 0) {
            bSeenLength = true;
            int p = pos + 14;
            while (p < L && (b[p] == ':' || b[p] == ' ')) ++p;
            long nValue = 0;
            int nDigits = 0;
            // At most ten digits are read, so a further digit right after them makes the length
            // invalid, as do a value above kMaxContentLength and a missing number.
            while (p < L && b[p] >= '0' && b[p] <= '9' && nDigits < 10) {
                nValue = nValue * 10 + (b[p] - '0');
                ++p;
                ++nDigits;
            }
            if (nDigits == 0 || nValue > kMaxContentLength || (p < L && b[p] >= '0' && b[p] <= '9')) {
                if (bReport) std::puts("RTSP_full_msg_rcvd(): Invalid ContentLength encountered in message.");
                return -1;
            }
            nBody = static_cast<int>(nValue);
        }
    }
    return 0;
}

// szText must already be a NUL-terminated string with room for the formatted line and the optional
// blank line; the time used is the current UTC time.
void append_time_header(char* szText, const char* szFormat, int bBlankLine) {
    const std::time_t t = std::time(nullptr);
    std::tm tmUtc{};
    gmtime_r(&t, &tmUtc);
    char szLine[96];
    std::strftime(szLine, sizeof(szLine), szFormat, &tmUtc);
    std::strcat(szText, szLine);
    if (bBlankLine != 0) std::strcat(szText, "\r\n");
}

// Copies the line at p (up to its LF or the end, cut to fit) into szOut; returns the LF or NULL.
template <std::size_t N>
const char* copy_line(const char* p, char (&szOut)[N]) {
    const char* pEol = std::strchr(p, '\n');
    const std::size_t n = pEol != nullptr ? static_cast<std::size_t>(pEol - p) : std::strlen(p);
    // Lines longer than the buffer are cut to N - 1 characters; the returned pointer still marks
    // the real line end, so callers resume after it.
    const std::size_t nCopy = std::min(n, N - 1);
    std::memcpy(szOut, p, nCopy);
    szOut[nCopy] = '\0';
    return pEol;
}

// Finds "CSeq" as the first word of any header line of the (confined) request.
bool find_cseq_line(const char* szReq, std::uint32_t* pValue) {
    // Scanning starts after the first LF, so the request line itself is never taken as the CSeq
    // line.
    const char* p = std::strchr(szReq, '\n');
    while (p != nullptr) {
        ++p;
        char szLine[300];
        const char* pEnd = copy_line(p, szLine);
        char szName[15];
        unsigned nValue = 0;
        // The name word may carry its colon, as "CSeq: 12" gives "CSeq:" and 12; the number must
        // be separated from the name by whitespace, and any word containing CSeq is accepted.
        if (std::sscanf(szLine, "%14s %u", szName, &nValue) == 2 && std::strstr(szName, "CSeq") != nullptr) {
            *pValue = nValue;
            return true;
        }
        p = pEnd;
    }
    return false;
}

}  // namespace

int RTSP_full_msg_rcvd(RtspConn* pConn) {
    int h = 0, b = 0;
    const int r = walk_msg(pConn, &h, &b, true);
    // A NUL found before the header ends counts as not yet complete for this caller, while -1
    // still reports a bad Content-Length.
    return r == kMsgNul ? 0 : r;
}

namespace {

// walk_msg, with the NULs that trail a complete message's body counted into the body.
int measure_msg(const RtspConn* pConn, int* pHeaderLen, int* pBodyLen, bool bReport) {
    const int r = walk_msg(pConn, pHeaderLen, pBodyLen, bReport);
    if (r == 1) {
        // Absorbing the trailing NULs means removing the message drops them too, so the next
        // message starts at offset 0.
        while (*pHeaderLen + *pBodyLen < pConn->nRequestLen && pConn->szRequest[*pHeaderLen + *pBodyLen] == '\0')
            ++*pBodyLen;
    }
    return r;
}

}  // namespace

// Returns zeros unless a complete message is buffered, so partial or invalid input measures as 0
// bytes; no diagnostic is printed.
void rtsp_get_msg_len(int* pHeaderLen, int* pBodyLen, const RtspConn* pConn) {
    int h = 0, b = 0;
    const bool bComplete = measure_msg(pConn, &h, &b, false) == 1;
    *pHeaderLen = bComplete ? h : 0;
    *pBodyLen = bComplete ? b : 0;
}

void rtsp_remove_msg(int n, RtspConn* pConn) {
    n = std::clamp(n, 0, pConn->nRequestLen);
    const int nRest = pConn->nRequestLen - n;
    std::memmove(pConn->szRequest.data(), pConn->szRequest.data() + n, static_cast<std::size_t>(nRest));
    // Zeroing everything past the remaining bytes keeps the buffer NUL-terminated, which the
    // string-based parsers here rely on.
    std::memset(pConn->szRequest.data() + nRest, 0, pConn->szRequest.size() - static_cast<std::size_t>(nRest));
    pConn->nRequestLen = nRest;
}

// With no complete message buffered, this removes nothing.
void rtsp_discard_msg(RtspConn* pConn) {
    int h = 0, b = 0;
    rtsp_get_msg_len(&h, &b, pConn);
    rtsp_remove_msg(h + b, pConn);
}

// Unlike rtsp_get_msg_len, this passes the 0, -1 and kMsgNul results through and prints the
// Content-Length diagnostic.
int rtsp_frame_msg(const RtspConn* pConn, int* pHeaderLen, int* pBodyLen) {
    return measure_msg(pConn, pHeaderLen, pBodyLen, true);
}

// Returns the kMethods index of the method, or -1 when the request line lacks three words, no CSeq
// line is found or the method is unknown; nCSeq is stored only in the last of these cases and on
// success.
int rtsp_parse_request(RtspConn* pConn) {
    const char* szReq = pConn->szRequest.data();
    szReq += std::strspn(szReq, " \t\r\n");  // leftovers of an earlier terminator run
    char szLine[400];
    copy_line(szReq, szLine);
    char szMethod[32], szUrl[256], szVersion[32];
    if (std::sscanf(szLine, " %31s %255s %31s", szMethod, szUrl, szVersion) != 3) return -1;
    std::uint32_t nCSeq = 0;
    if (!find_cseq_line(szReq, &nCSeq)) return -1;
    pConn->nCSeq = nCSeq;
    for (std::size_t i = 0; i < kMethods.size(); ++i) {
        if (std::strcmp(szMethod, kMethods[i]) == 0) return static_cast<int>(i);
    }
    return -1;
}

// szText must hold at least 1024 bytes. For "RTSP/1.0 200 OK\r\nCSeq: 5" sscanf fills the version,
// 200, "OK", "CSeq:" and 5. The result is 0 when the text is not a status line with a non-zero
// code, 1 when its CSeq is one less than pConn->nCSeq (5 against 6), and -1 otherwise; the code is
// stored for both 1 and -1.
int rtsp_parse_response(std::uint32_t* pCode, char* szText, RtspConn* pConn) {
    char szVersion[32];
    char szWord2[1024];
    char szName[256];
    unsigned nCode = 0, nCSeq = 0;
    const int n = std::sscanf(pConn->szRequest.data(), " %31s %u %1023s %1023s %u\n%255s ", szVersion, &nCode, szText,
                              szWord2, &nCSeq, szName);
    if (n >= 3 && strncasecmp(szVersion, "RTSP/", 5) == 0 && nCode != 0) {
        *pCode = nCode;
        return (n >= 5 && nCSeq + 1 == pConn->nCSeq) ? 1 : -1;
    }
    return 0;
}

int rtsp_read_header_number(const RtspConn* pConn, const char* szName, long* pValue) {
    // The name may match anywhere in the buffer, and the first occurrence wins.
    const char* p = std::strstr(pConn->szRequest.data(), szName);
    if (p == nullptr) return -1;
    char szWord[255];
    int nEnd = 0;
    // Skips the first word, which is the name plus anything attached to it: "Session: 42" leaves q
    // before 42, while "Session:42" swallows the number and yields -2.
    if (std::sscanf(p, " %254s%n", szWord, &nEnd) != 1 || nEnd == 0) return -2;
    // The number read as " %ld" would read it, but without its overflow: a value outside 32 bits
    // becomes RTSP_NUMBER_OUT_OF_RANGE, which no session number equals.
    const char* q = p + nEnd;
    while (std::isspace(static_cast<unsigned char>(*q))) ++q;
    const bool bNegative = *q == '-';
    if (*q == '-' || *q == '+') ++q;
    if (!std::isdigit(static_cast<unsigned char>(*q))) return -2;
    std::int64_t nValue = 0;
    bool bOutOfRange = false;
    for (; std::isdigit(static_cast<unsigned char>(*q)); ++q) {
        nValue = nValue * 10 + (*q - '0');
        // Once the magnitude passes 2^31 it is flagged and reset, so the 64-bit accumulator cannot
        // overflow however many digits follow.
        if (nValue > std::int64_t{INT32_MAX} + 1) {
            bOutOfRange = true;
            nValue = 0;
        }
    }
    if (bNegative) nValue = -nValue;
    // 2^31 is allowed only when negated: "-2147483648" yields INT32_MIN, while "2147483648" is out
    // of range.
    if (bOutOfRange || nValue > INT32_MAX) {
        *pValue = RTSP_NUMBER_OUT_OF_RANGE;
    } else {
        *pValue = static_cast<long>(nValue);
    }
    return 0;
}

int rtsp_send_error(int nCode, const char* szExtra, RtspConn* pConn) {
    // The 256 bytes cover the status line, the CSeq header and the terminator, on top of the extra
    // text.
    const std::size_t nSize = 256 + (szExtra != nullptr ? std::strlen(szExtra) : 0);
    // The unique_ptr frees the buffer when the function returns, after rtsp_queue_reply has been
    // handed it.
    std::unique_ptr<char, decltype(&std::free)> pText(static_cast<char*>(std::malloc(nSize)), &std::free);
    if (!pText) {
        rtsp_set_error(RTSP_ERR_NO_MEMORY);
        return -1;
    }
    // The status and CSeq lines end in a bare LF; for 454 with CSeq 7 and no extra text the reply
    // is "RTSP/1.0 454 Session Not Found\nCSeq: 7\n\r\n".
    int n = std::snprintf(pText.get(), nSize, "%s %d %s\nCSeq: %d\n", "RTSP/1.0", nCode, rtsp_get_status_phrase(nCode),
                          static_cast<int>(pConn->nCSeq));
    n += std::snprintf(pText.get() + n, nSize - static_cast<std::size_t>(n), "%s\r\n", szExtra != nullptr ? szExtra : "");
    return rtsp_queue_reply(pText.get(), n, pConn);
}

// An unknown code yields an empty string rather than null, so the result can be formatted
// directly.
const char* rtsp_get_status_phrase(int nCode) {
    for (const auto& row : kPhrases) {
        if (row.nCode == -1) break;
        if (row.nCode == nCode) return row.szText;
    }
    return "";
}

// A non-zero bBlankLine appends a CRLF after the line, closing the header block.
void rtsp_add_date_header(char* szText, int bBlankLine) {
    append_time_header(szText, "Date: %a, %d %b %Y %H:%M:%S GMT\r\n", bBlankLine);
}

void rtsp_add_expires_header(char* szText, int bBlankLine) {
    append_time_header(szText, "Expires: %a, %d %b %Y %H:%M:%S GMT\r\n", bBlankLine);
}

void rtsp_add_last_modified_header(char* szText, int bBlankLine) {
    append_time_header(szText, "Last-Modified: %a, %d %b %Y %H:%M:%S GMT\r\n", bBlankLine);
}

namespace {

// Copies the token at p that ends at one of szDelims (or the end) into szOut (at most 255
// characters); returns its length in the source.
std::size_t take_token(const char* p, const char* szDelims, char* szOut) {
    // Returns the full source length even when the copy is cut at 255 characters, so callers
    // advance past the whole token; szOut needs 256 bytes.
    const std::size_t n = std::strcspn(p, szDelims);
    const std::size_t nCopy = std::min<std::size_t>(n, 255);
    std::memcpy(szOut, p, nCopy);
    szOut[nCopy] = '\0';
    return n;
}

}  // namespace

int rtsp_parse_url(const char* szUrl, char* szHost, std::uint16_t* pPort, char* szPath) {
    char szCopy[256];
    // Longer URLs are cut to 255 characters.
    std::snprintf(szCopy, sizeof(szCopy), "%s", szUrl);
    if (std::strncmp(szCopy, "rtsp://", 7) != 0) {
        const char* p = szCopy + std::strspn(szCopy, " \t\n");
        if (take_token(p, " \t\n", szPath) == 0) return 0;
        szHost[0] = '\0';
        return 1;
    }
    const char* a = szCopy + 7;
    const char* pSlash = std::strchr(a, '/');
    const std::size_t nAuthority = pSlash != nullptr ? static_cast<std::size_t>(pSlash - a) : std::strlen(a);
    // A port is looked for only if a colon appears before the first slash.
    const bool bPort = std::memchr(a, ':', nAuthority) != nullptr;
    const std::size_t nHost = take_token(a, " :/\t\n", szHost);
    if (nHost == 0) return 0;
    const char* p = a + nHost;
    if (bPort) {
        if (*p == ':') ++p;
        char szPort[256];
        const std::size_t nPort = take_token(p, " /\t\n", szPort);
        *pPort = nPort > 0 ? static_cast<std::uint16_t>(std::strtoul(szPort, nullptr, 10)) : rtsp_get_port();
        p += nPort;
    } else {
        *pPort = rtsp_get_port();
    }
    p = std::strchr(p, '/');
    if (p == nullptr) {
        szPath[0] = '\0';
    } else {
        take_token(p + 1, " ", szPath);
    }
    return 1;
}
