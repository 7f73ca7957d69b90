// The camera's picture controls and its extension-unit mailbox, through the camera feed's
// control calls on the open camera.
#include "file_bits_uvc.h"
#include "web_internal.h"

#include <array>
#include <linux/videodev2.h>

namespace {

// The controls of the user-class group, in the order of their replies.
constexpr std::array<std::uint32_t, 7> kUserGroup = {
    V4L2_CID_BRIGHTNESS,   V4L2_CID_FOCUS_ABSOLUTE, V4L2_CID_FOCUS_AUTO, V4L2_CID_EXPOSURE_AUTO,
    V4L2_CID_AUTO_WHITE_BALANCE, V4L2_CID_CONTRAST,  V4L2_CID_SATURATION,
};

void put_value_line(FCGX_Request* pReq, int nTag, bool bError, int nValue) {
    const std::string szTag = std::to_string(nTag);
    web_put(pReq, "<" + szTag + ">" + (bError ? std::string("error") : std::to_string(nValue)) + "</" + szTag + ">\n");
}

void put_ctrl_line(FCGX_Request* pReq, std::uint32_t nId) {
    std::int32_t nValue = 0;
    const bool bError = file_bits_get_ctrl(nId, &nValue) == FILE_BITS_CTRL_NO_CAMERA;
    put_value_line(pReq, static_cast<int>(nId), bError, nValue);
}

void put_user_group(FCGX_Request* pReq) {
    for (const std::uint32_t nId : kUserGroup) put_ctrl_line(pReq, nId);
}

// The seven values of "id=%d,value=%d,...,value=%d" behind the id; false unless all eight are there.
bool read_user_group(const char* szText, std::array<int, 7>& anValue) {
    const char* p = szText;
    int nId = 0;
    if (p == nullptr || !web_scan_literal(p, "id=") || !web_scan_int(p, nId)) return false;
    for (int& n : anValue)
        if (!web_scan_literal(p, ",value=") || !web_scan_int(p, n)) return false;
    return true;
}

void set_user_group(const std::array<int, 7>& v) {
    file_bits_set_ctrl(V4L2_CID_BRIGHTNESS, v[0]);
    // The absolute position is written while automatic focus is off.
    std::int32_t nAuto = 0;
    if (file_bits_get_ctrl(V4L2_CID_FOCUS_AUTO, &nAuto) == 0 && nAuto != 0) {
        file_bits_set_ctrl(V4L2_CID_FOCUS_AUTO, v[2]);
        file_bits_set_ctrl(V4L2_CID_FOCUS_ABSOLUTE, v[1]);
    } else {
        file_bits_set_ctrl(V4L2_CID_FOCUS_ABSOLUTE, v[1]);
        file_bits_set_ctrl(V4L2_CID_FOCUS_AUTO, v[2]);
    }
    file_bits_set_ctrl(V4L2_CID_EXPOSURE_AUTO, v[3]);
    file_bits_set_ctrl(V4L2_CID_AUTO_WHITE_BALANCE, v[4]);
    file_bits_set_ctrl(V4L2_CID_CONTRAST, v[5]);
    file_bits_set_ctrl(V4L2_CID_SATURATION, v[6]);
}

// The mailbox exchange: the command number written, the camera's answer read back.
void put_xu_exchange(FCGX_Request* pReq, int nCommand) {
    std::int32_t nOut = 0;
    const int r = file_bits_set_get_xu_ctrl(nCommand, &nOut);
    put_value_line(pReq, nCommand, r == FILE_BITS_CTRL_NO_CAMERA, nOut);
}

} // namespace

static_assert(V4L2_CID_BRIGHTNESS == 0x00980900 && V4L2_CID_FOCUS_AUTO == 0x009a090c);

void web_ioctl_set(FCGX_Request* pReq, std::uint32_t nId, int nValue, const char* szText) {
    if (nId != WEB_CID_USER) {
        file_bits_set_ctrl(nId, nValue);
        web_put_xml_head(pReq);
        put_ctrl_line(pReq, nId);
        return;
    }
    std::array<int, 7> anValue{};
    if (read_user_group(szText, anValue)) set_user_group(anValue);
    web_put_xml_head(pReq);
    put_user_group(pReq);
}

void web_ioctl_report(FCGX_Request* pReq, std::uint32_t nId) {
    web_put_xml_head(pReq);
    if (nId == WEB_CID_USER)
        put_user_group(pReq);
    else
        put_ctrl_line(pReq, nId);
}

void web_dcctrl_set(FCGX_Request* pReq, int nCommand, int nValue) {
    file_bits_set_xu_ctrl(0, nValue);
    web_put_xml_head(pReq);
    put_xu_exchange(pReq, nCommand);
}

void web_dcctrl_report(FCGX_Request* pReq, int nCommand) {
    web_put_xml_head(pReq);
    put_xu_exchange(pReq, nCommand);
}
