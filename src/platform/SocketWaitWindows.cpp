#include "platform/SocketWait.h"

#include <winsock2.h>

#include <cerrno>

namespace platform {

int WaitForSocket(int socket, bool write, int milliseconds, int* error) {
  // libpq hands a SOCKET out as an int.
  WSAPOLLFD wanted{static_cast<SOCKET>(socket), short(POLLRDNORM | (write ? POLLWRNORM : 0)), 0};
  const int ready = WSAPoll(&wanted, 1, milliseconds);
  if (ready == SOCKET_ERROR) {
    *error = WSAGetLastError() == WSAEINTR ? EINTR : EIO;
    return -1;
  }
  return ready > 0 ? 1 : 0;
}

}  // namespace platform
