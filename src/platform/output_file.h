// Opening the program's own output files (the transmission log, capture files) so that a name
// in a shared folder cannot be turned against the user: a symbolic link planted there (in a
// sticky /tmp, say) would otherwise make the program write to, or truncate, whatever it points
// at, with the user's rights.
#pragma once

#include <cstddef>
#include <string>

namespace quelby {

// Opens `path` for writing (and reading, with `readable`), creating it (mode 0644 before the
// umask) when it does not exist. Refuses a symbolic link (O_NOFOLLOW) and anything that is not a
// regular file (a device, a FIFO: opened without waiting for a reader). Does not truncate: the
// caller does, once it knows the file is its own. Returns the descriptor (close-on-exec), or -1
// with `reason` set to why ("it is a symbolic link", "it is not a regular file", or the
// system's text of the error).
int OpenOutputFile(const std::string& path, bool readable, std::string& reason);

// Writes all of `size` bytes, again after an interrupted or short write. 0, or the errno of the
// write that failed.
int WriteAll(int fd, const void* data, std::size_t size);

}  // namespace quelby
