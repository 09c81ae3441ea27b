// This machine's own addresses as the fetch guard (fetch_guard.h) reads
// them, for its tests.
#pragma once

#include <vector>

#include "base/error.h"
#include "net/address.h"

namespace search {

// The addresses assigned to this machine's interfaces at this moment, up or
// down. Fails with "read interface addresses: " and the system's error.
base::Result<std::vector<net::IP>> InterfaceAddresses();

}  // namespace search
