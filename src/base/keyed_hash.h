// A hash whose collisions no input can aim at: SipHash-2-4 under a key drawn
// from the kernel's random source once per process. A table keyed by what a
// client sends (ids of calls, say) hashes it with this, so that no client can
// compute offline a flood of entries that share one hash.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace base {

// SipHash-2-4 of `data` under `key`, as its authors define it.
uint64_t SipHash24(const std::array<uint8_t, 16>& key, std::string_view data);

// SipHash-2-4 under this process's secret key.
size_t KeyedHash(std::string_view data);

}  // namespace base
