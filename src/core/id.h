#pragma once
#include <cstddef>
#include <string>

namespace vantrel {

// 16 random bytes as 32 lower-case hex digits. Drawn from a per-thread
// ChaCha20 stream keyed once from the system's random source (and again in a
// forked child): cheap enough for one id per captured exchange.
std::string NewID();
// Random version 4 UUID in its canonical 8-4-4-4-12 form.
std::string NewUUIDv4();
// Fills buf with cryptographically random bytes; aborts if the source fails.
void RandomBytes(void* buf, std::size_t n);

}  // namespace vantrel
