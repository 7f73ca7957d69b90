// The web configuration back-end: the FastCGI responder behind the device's HTTP server
// (lighttpd). At start it writes lighttpd's configuration and digest password file, opens its
// FastCGI socket, starts the server, and then answers the requests for /cgi-bin/admin/ one at a
// time: the XML pages, the Save forms, the camera controls, the reboot countdown and the firmware
// upload. The HTTP server checks the digest login; the account level of the verified user decides
// what the requests may change.
#pragma once

#include <cstdint>

// The error word (the web field of the status text); the last error stays until the next start.
inline constexpr int WEB_ERR_SELECT = 0x2001;
inline constexpr int WEB_ERR_UPLOAD_OPEN = 0x2002;
inline constexpr int WEB_ERR_IMAGE_CHECK = 0x2003;
inline constexpr int WEB_ERR_BODY_TOO_LONG = 0x2004;
inline constexpr int WEB_ERR_FCGI_INIT = 0x2005;
inline constexpr int WEB_ERR_FCGI_SOCKET = 0x2006;

inline constexpr std::uint16_t WEB_FCGI_PORT = 8000;
inline constexpr int WEB_FCGI_BACKLOG = 1024;
inline constexpr const char* WEB_LIGHTTPD_CONF = "/tmp/lighthttpd.conf";
inline constexpr const char* WEB_HTDIGEST_FILE = "/tmp/lighttpd.pw";
inline constexpr const char* WEB_REALM = "KT-R38";
inline constexpr const char* WEB_UPLOAD_FILE = "/tmp/upload.img";
// The HTTP server's limits. A half-open request is dropped once no byte of it came for
// WEB_HTTP_MAX_READ_IDLE seconds, but one that trickles a byte a second is never idle: the
// connection limit is what leaves room for logins beside such requests. lighttpd holds at most
// half its descriptors as connections; started as root it raises its descriptor limit to
// WEB_HTTP_MAX_FDS itself, as another user only within the hard limit. Also idle seconds while an
// answer is written and between keep-alive requests, and requests per connection.
inline constexpr int WEB_HTTP_MAX_CONNECTIONS = 2048;
inline constexpr int WEB_HTTP_MAX_FDS = 4096;
static_assert(WEB_HTTP_MAX_FDS >= 2 * WEB_HTTP_MAX_CONNECTIONS, "lighttpd holds at most half its descriptors as connections");
inline constexpr int WEB_HTTP_MAX_READ_IDLE = 5;
inline constexpr int WEB_HTTP_MAX_WRITE_IDLE = 60;
inline constexpr int WEB_HTTP_MAX_KEEP_ALIVE_IDLE = 5;
inline constexpr int WEB_HTTP_MAX_KEEP_ALIVE_REQUESTS = 100;
// The one buffer of the module: form bodies, upload pieces, image reads.
inline constexpr std::size_t WEB_BUF_SIZE = 0x1c00000;
inline constexpr std::size_t WEB_BODY_MAX = WEB_BUF_SIZE - 1;

// Page level table indexes used by the pages.
inline constexpr int WEB_LEVEL_WIRELESS = 0;
inline constexpr int WEB_LEVEL_NETCON = 3;
inline constexpr int WEB_LEVEL_MEDIA = 4;
inline constexpr int WEB_LEVEL_ADMSET = 5;
inline constexpr int WEB_LEVEL_WHOAMI = 6;
inline constexpr int WEB_LEVEL_CONTROL = 7;  // reboot, forced recovery, drop video, firmware upload
inline constexpr int WEB_LEVEL_RESET_DEFAULT = 8;
inline constexpr int WEB_LEVEL_HIDDEN2 = 11;

// Starts web_thread (module group 1). 0 when the thread was created.
int web_create();
// The error word (a WEB_ERR_* value), 0 when nothing failed since the start.
int web_get_error();
