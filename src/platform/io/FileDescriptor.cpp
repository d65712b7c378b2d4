/*
 * Closes the held descriptor on destruction, skipping negative values, which hold nothing.
 */
#include "platform/io/FileDescriptor.h"

#include <unistd.h>

namespace platform::io {

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace platform::io
