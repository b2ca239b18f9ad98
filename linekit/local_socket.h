#pragma once

#include <netinet/in.h>

namespace linekit {

// The address of a TCP port on 127.0.0.1 (0: any free one, as bind picks it).
sockaddr_in LoopbackAddress(int port);

// A TCP socket listening on a free port of 127.0.0.1 with room for backlog
// connections waiting: its descriptor, the port in port; -1 when none could
// be made.
int ListenOnLoopback(int backlog, int& port);

// A connection that came to the listening socket fd within timeoutMs: its
// descriptor; -1 when none came (or it could not be taken).
int AcceptWithin(int fd, int timeoutMs);

// A connection to the port on 127.0.0.1: its descriptor, or -1 when it was refused.
int ConnectToLoopback(int port);

// Whether something takes connections on the port of 127.0.0.1.
bool AcceptsOnLoopback(int port);

}  // namespace linekit
