#include "app/commands.h"
#include "base/log.h"

namespace app {

void Agents(const std::vector<std::string>&) { base::Fatal("agents: not built yet"); }

}  // namespace app
