#include "bridge/bridge.h"

#include "base/log.h"

namespace bridge {

void RunBridge(const std::vector<std::string>&) { base::Fatal("bridge: not built yet"); }

}  // namespace bridge
