#pragma once

namespace testsupport {

// A listening TCP socket on 127.0.0.1 with a port the system picks. Returns
// the descriptor and sets *port; throws std::runtime_error naming `who` when
// it cannot listen.
int ListenOnLoopback(const char* who, int backlog, int* port);

// A connection to 127.0.0.1:port, or -1 with errno while nothing listens there.
int ConnectToLoopback(int port);

}  // namespace testsupport
