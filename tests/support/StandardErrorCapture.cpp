/*
 * Points descriptor 2 itself at a temporary file, so writes that bypass stdio are caught too, and
 * restores the saved descriptor at the end.
 */
#include "tests/support/StandardErrorCapture.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace kavex::test {

StandardErrorCapture::StandardErrorCapture() {
  fflush(stderr);
  savedFd_ = dup(STDERR_FILENO);
  char path[] = "/tmp/kavex-stderr-XXXXXX";
  captureFd_ = mkstemp(path);
  // The nameless file lives on until its descriptors close.
  unlink(path);
  dup2(captureFd_, STDERR_FILENO);
}

StandardErrorCapture::~StandardErrorCapture() {
  fflush(stderr);
  dup2(savedFd_, STDERR_FILENO);
  close(savedFd_);
  close(captureFd_);
}

std::string StandardErrorCapture::text() const {
  fflush(stderr);
  std::string contents;
  char buffer[4096];
  for (off_t offset = 0;;) {
    // pread leaves the offset shared with standard error alone.
    const ssize_t got = pread(captureFd_, buffer, sizeof buffer, offset);
    if (got <= 0) break;
    contents.append(buffer, static_cast<std::size_t>(got));
    offset += got;
  }
  return contents;
}

}  // namespace kavex::test
