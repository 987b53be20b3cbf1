// Secure random bytes from the operating system.
#pragma once

#include <cstdint>
#include <span>

#include "error.h"

namespace brindlex {

// Fills out completely from the kernel's random source (getrandom), waiting
// for it to be seeded if it is not yet. Fails with CoreError::Io only when the
// source itself fails.
Result<void> secure_random_bytes(std::span<uint8_t> out);

}  // namespace brindlex
