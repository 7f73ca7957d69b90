// The firmware upload: the multipart body's file part stored as /tmp/upload.img, then checked and
// written to the firmware partition.
#include "board.h"
#include "upgrade_internal.h"
#include "upload_reader.h"
#include "web_internal.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <unistd.h>

namespace {

class FcgiUploadIo : public UploadIo {
public:
    FcgiUploadIo(FCGX_Request* pReq, int fd) : m_pReq(pReq), m_fd(fd) {}

    std::size_t read(std::span<std::uint8_t> out) override {
        const int n = FCGX_GetStr(reinterpret_cast<char*>(out.data()),
                                  static_cast<int>(std::min<std::size_t>(out.size(), INT_MAX)), m_pReq->in);
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }

    bool write(std::span<const std::uint8_t> data) override {
        while (!data.empty()) {
            const ssize_t n = ::write(m_fd, data.data(), data.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data = data.subspan(static_cast<std::size_t>(n));
        }
        return true;
    }

    void progress() override { web_heartbeat_step(); }

private:
    FCGX_Request* m_pReq;
    int m_fd;
};

void heartbeat() { web_heartbeat_step(); }

// The upload file, made new: a file left behind (or a link put in its place) is removed first,
// and the new one is for the owner only.
int create_upload_file(const std::string& path) {
    ::unlink(path.c_str());
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

} // namespace

void web_upload(FCGX_Request* pReq, const char* szUser) {
    auto& st = web_state();
    if (web_check_level(WEB_LEVEL_CONTROL, szUser) == 0) {
        web_drain_input(pReq);
        web_send_reset_main(pReq);
        return;
    }
    const std::string path = plat_path(WEB_UPLOAD_FILE);
    const int fd = st.pReadBuf == nullptr ? -1 : create_upload_file(path);
    if (fd < 0) {
        web_set_error(WEB_ERR_UPLOAD_OPEN);
        web_drain_input(pReq);
        return;
    }
    const std::span<std::uint8_t> work(st.pReadBuf, WEB_BUF_SIZE);
    FcgiUploadIo io(pReq, fd);
    // Nothing longer than the partition (and a little slack to tell it is too long) is kept; the
    // rest of the body is read and dropped. Whatever was stored then faces the image checks: an
    // upload cut short, or one whose file could not be stored whole, fails them.
    upload_receive(io, work, upgrade_partition_size() + WEB_UPLOAD_SLACK);
    const int r = upgrade_install_fd(fd, work, heartbeat);
    if (r == UPGRADE_ERR_OPEN) web_set_error(WEB_ERR_UPLOAD_OPEN);
    if (r >= UPGRADE_ERR_HEADER && r <= UPGRADE_ERR_CRC) web_set_error(WEB_ERR_IMAGE_CHECK);
    ::close(fd);
    ::unlink(path.c_str());
    web_send_redirect(pReq);
}
