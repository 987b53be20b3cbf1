/*
 * Fills a buffer from getrandom, retrying until every byte is written.
 */
#include "platform/secure_random.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace brindlex {

Result<void> secure_random_bytes(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // getrandom may return fewer bytes than asked, so the loop continues from where it stopped.
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      // A signal interrupted the call; it is simply retried.
      if (errno == EINTR) continue;
      return CoreError::io(
          fmt::format("system random: {}", std::error_code(errno, std::generic_category()).message()));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace brindlex
