/*
 * Fills the caller's buffer from the kernel, retrying interrupted calls; an empty span succeeds at
 * once.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace base {

std::expected<void, std::string> fill_os_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string("random source failed: ") + std::strerror(errno));
    }
    // getrandom may return fewer bytes than asked, so the loop continues.
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace base
