// Stands in for the Winsock calls of a UDP port probe (WSAStartup, socket, bind, closesocket).
#pragma once

// A new IPv4 UDP socket (close-on-exec) in *fd. 0 or the error number.
int UdpSocketOpen(int* fd);

// Binds to 127.0.0.1 (loopback true) or to every address (INADDR_ANY) at `port`.
// 0, EADDRINUSE when another socket holds the address, or another error number.
int UdpSocketBind(int fd, bool loopback, int port);

void UdpSocketClose(int fd);
