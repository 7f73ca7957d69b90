// The HTTP server's start and process, and the host copy of its configuration: what
// the shell runner and the server's tests call.
#pragma once

#include "httpd.h"

#include <string>
#include <string_view>
#include <sys/types.h>

inline constexpr const char* PLAT_HTTPD_BOARD_BINARY = "/opt/ipnc/web/sbin/lighttpd";
inline constexpr const char* PLAT_HTTPD_HOST_BINARY = "/usr/sbin/lighttpd";
inline constexpr long PLAT_HTTPD_DEFAULT_PORT = 8080;
// Board paths of the host copy of the configuration and of lighttpd's own error log.
inline constexpr const char* PLAT_HTTPD_HOST_CONF = "/var/run/lighttpd.host.conf";
inline constexpr const char* PLAT_HTTPD_ERROR_LOG = "/var/log/lighttpd.log";

// Starts lighttpd on the board configuration file szBoardConf (a board path), replacing one that
// runs. 0 when the process was started, -1 when the configuration could not be read or mapped
// (nothing runs then) or the process could not be made (it is tried again every second).
int plat_httpd_start(std::string_view szBoardConf);

// The running lighttpd's process id, -1 when none runs.
pid_t plat_httpd_pid();

// The host copy of a board configuration text; false when a path cannot be written into it.
bool plat_httpd_host_config(std::string_view szBoardText, std::string& out);
