// The board's network interfaces seen from the system: the interface queries made on a query
// socket, datagrams whose destination may lie outside the machine, and a socket's receive buffer
// within the machine's limit.
//
// On a PC the interfaces wlan0 and eth0 answer from the board configuration (net.address,
// net.netmask, net.broadcast, net.mac, net.bitrate; see README.md), and no datagram leaves
// 127.0.0.0/8: one for another destination is recorded in the transcript and not sent.
#pragma once

#include <cstddef>
#include <sys/socket.h>
#include <sys/types.h>

// ioctl() on a socket for the interface queries the system makes: SIOCGIFADDR, SIOCGIFNETMASK,
// SIOCGIFBRDADDR and SIOCGIFHWADDR (struct ifreq), SIOCGIWRATE (struct iwreq). Results as
// ioctl(): 0, or -1 with errno (ENODEV for an interface the board does not have, EOPNOTSUPP for
// a wireless query on a wired one, EBADF for a closed descriptor, EINVAL for another request).
int plat_net_ioctl(int fd, unsigned long nRequest, void* pArg);

// Asks for a socket's receive buffer of nBytes (SO_RCVBUF) and returns what the kernel then
// reports for it (about twice the request: its bookkeeping counts in), or -1 with errno. The
// machine's limit holds: on a PC the host's net.core.rmem_max caps the request, and the layer
// never forces past it (no SO_RCVBUFFORCE, even with the privilege) nor changes it.
int plat_net_set_rcvbuf(int fd, int nBytes);

// sendto() on a datagram socket. A destination outside 127.0.0.0/8 (a broadcast to
// 255.255.255.255, a peer on the access point's network) is recorded as
// "@sendto <address>:<port> <text>" and reported as sent in whole. With net.record_loopback = 1
// in the board configuration a datagram sent on loopback is recorded the same way as well (a
// test counts what a board sent).
ssize_t plat_sendto(int fd, const void* pData, std::size_t nLen, int nFlags, const sockaddr* pTo, socklen_t nToLen);
