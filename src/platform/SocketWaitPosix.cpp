/*
 * Makes one poll call on one socket and reduces its result to three answers.
 */
#include "platform/SocketWait.h"

#include <poll.h>

#include <cerrno>

namespace platform {

int WaitForSocket(int socket, bool write, int milliseconds, int* error) {
  pollfd wanted{socket, short(POLLIN | (write ? POLLOUT : 0)), 0};
  const int ready = poll(&wanted, 1, milliseconds);
  if (ready < 0) {
    *error = errno;
    return -1;
  }
  // A hang-up or socket error also counts as ready.
  return ready > 0 ? 1 : 0;
}

}  // namespace platform
