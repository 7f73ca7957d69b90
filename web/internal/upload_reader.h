// The multipart/form-data reader of a firmware upload: the boundary line, the part's header
// lines up to the empty line, then the part's bytes up to the next delimiter; the rest of the
// body is read and dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Where the body comes from and where the file part goes.
class UploadIo {
public:
    virtual ~UploadIo() = default;
    // Up to out.size() bytes of the body; fewer only at its end, 0 once it has ended.
    virtual std::size_t read(std::span<std::uint8_t> out) = 0;
    // Stores the next bytes of the file part; false when they could not be stored.
    virtual bool write(std::span<const std::uint8_t> data) = 0;
    // Called between reads (the module's heartbeat).
    virtual void progress() {}
};

enum UploadStatus : int {
    UPLOAD_OK = 0,
    UPLOAD_ERR_FORMAT = 1,     // no boundary line, or the part's header lines never end
    UPLOAD_ERR_TRUNCATED = 2,  // the body ended before the delimiter behind the file part
    UPLOAD_ERR_TOO_LARGE = 3,  // the file part is longer than the storage limit (its first bytes are stored)
    UPLOAD_ERR_STORE = 4,      // a write failed
};

struct UploadReport {
    int nStatus = UPLOAD_OK;
    std::uint64_t nStored = 0;  // bytes of the file part handed to write()
    std::uint64_t nRead = 0;    // bytes of the body read, dropped ones included
};

inline constexpr std::size_t UPLOAD_BOUNDARY_MAX = 253;  // characters of the boundary line
inline constexpr std::size_t UPLOAD_HEADER_LINE_MAX = 1024;
inline constexpr int UPLOAD_HEADER_LINES_MAX = 32;
// The smallest work buffer the reader takes.
inline constexpr std::size_t UPLOAD_WORK_MIN = 4096;

// Reads the whole body through io. The work buffer (at least UPLOAD_WORK_MIN bytes) holds what
// is read; the first nMaxStore bytes of the file part at most are stored.
UploadReport upload_receive(UploadIo& io, std::span<std::uint8_t> work, std::uint64_t nMaxStore);
