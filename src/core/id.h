#pragma once
#include <string>

namespace vantrel {

// 16 random bytes from the system's cryptographic source as 32 lower-case hex digits.
std::string NewID();
// Random version 4 UUID in its canonical 8-4-4-4-12 form.
std::string NewUUIDv4();
// Fills buf with cryptographically random bytes; aborts if the source fails.
void RandomBytes(void* buf, std::size_t n);

}  // namespace vantrel
