#include "platform/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quelby {

int OpenOutputFile(const std::string& path, bool readable, std::string& reason) {
  // O_NONBLOCK: opening a FIFO for writing would wait for a reader; it is refused below anyway.
  const int fd = ::open(
      path.c_str(),
      (readable ? O_RDWR : O_WRONLY) | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
      0644);
  if (fd < 0) {
    // Named by what stands there: O_NOFOLLOW fails with ELOOP, a FIFO without a reader with
    // ENXIO.
    const int error = errno;
    struct stat there {};
    if (::lstat(path.c_str(), &there) == 0 && S_ISLNK(there.st_mode)) {
      reason = "it is a symbolic link";
    } else if (error == ENXIO && ::lstat(path.c_str(), &there) == 0 && !S_ISREG(there.st_mode)) {
      reason = "it is not a regular file";
    } else {
      reason = std::strerror(error);
    }
    return -1;
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    reason = "it is not a regular file";
    ::close(fd);
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    reason = std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

int WriteAll(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (written == 0) return EIO;
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return 0;
}

}  // namespace quelby
