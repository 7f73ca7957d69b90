// The board's HTTP server: the one real outside program the shell runner starts.
//
// The system writes lighttpd's configuration for the board and starts it with
// "/opt/ipnc/web/sbin/lighttpd -f <conf> &". On a PC the shell runner recognises that command and
// starts Debian's lighttpd in the foreground on a host copy of the configuration (see README.md):
// paths mapped into the board root, bound to the board's address only, on the port of the board
// configuration (web.port), with the module list of the host's lighttpd. The runner owns the
// process: it dies with doccam (even when doccam is killed), it is stopped when doccam exits,
// and a second start replaces it. A server that ends by itself (its port was taken, say) is
// reaped and started again once a second until it serves, with one console line when it ends
// and one when it is up again.
//
// The FastCGI back-end the configuration names ("host" => "127.0.0.1", "port" => N) listens on
// the board's own loopback, which only the board's programs reach. On a PC the board's address
// stands for the network, so the back-end listens on a Unix-domain socket under the board root
// instead (owner only), and the host copy names that socket: only the HTTP server, which has
// checked the login, reaches the back-end.
#pragma once

#include <cstdint>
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
// Stops the running lighttpd (SIGTERM, then SIGKILL after two seconds), reaps it and ends the
// restarts.
void plat_httpd_stop();
// The running lighttpd's process id, -1 when none runs.
pid_t plat_httpd_pid();
// The port lighttpd listens on at the board's address (web.port).
long plat_httpd_port();

// The host copy of a board configuration text; false when a path cannot be written into it.
bool plat_httpd_host_config(std::string_view szBoardText, std::string& out);

// The board path of the socket that stands for the FastCGI back-end on 127.0.0.1:nPort.
std::string plat_httpd_backend_socket(std::uint16_t nPort);
// Opens the listening socket of the FastCGI back-end on 127.0.0.1:nPort (on a PC: its Unix-domain
// socket, mode 0600; a socket file that nothing listens on any more is replaced). Non-blocking
// and close-on-exec; -1 with errno when it cannot be opened (EADDRINUSE while another process
// listens there or something else has the path, ENAMETOOLONG for a board root too long for a
// socket address).
int plat_httpd_backend_listen(std::uint16_t nPort, int nBacklog);
