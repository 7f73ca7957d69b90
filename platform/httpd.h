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
// and one when it is up again. Its standard error goes to its log, <root>/var/log/lighttpd.log;
// the console shows one failed start's lines per outage, not every retry's.
//
// The FastCGI back-end the configuration names ("host" => "127.0.0.1", "port" => N) listens on
// the board's own loopback, which only the board's programs reach. On a PC the board's address
// stands for the network, so the back-end listens on a Unix-domain socket in the board's socket
// directory instead (owner only; plat_socket_dir in board.h), and the host copy names that
// socket: only the HTTP server, which has checked the login, reaches the back-end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>

// The TCP port the HTTP server listens on at the board's address: the one the board's
// configuration names (80) on the board, web.port on a PC (8080 unless the board configuration
// says otherwise).
long plat_httpd_port();

// Stops the running lighttpd (SIGTERM, then SIGKILL after two seconds), reaps it and ends the
// restarts.
void plat_httpd_stop();

// The host path of the socket that stands for the FastCGI back-end on 127.0.0.1:nPort:
// fcgi.<port>.socket in the socket directory of this board, or of the board at a root (a host
// path).
std::string plat_httpd_backend_socket(std::uint16_t nPort);
std::string plat_httpd_backend_socket(std::string_view root, std::uint16_t nPort);
// Opens the listening socket of the FastCGI back-end on 127.0.0.1:nPort (on a PC: its Unix-domain
// socket, mode 0600, its directory made when missing; a socket file that nothing listens on any
// more is replaced). Non-blocking and close-on-exec; -1 with errno when it cannot be opened
// (EADDRINUSE while another process listens there or something else has the path, EPERM when the
// board's directory in /tmp is this user's but not private).
int plat_httpd_backend_listen(std::uint16_t nPort, int nBacklog);
