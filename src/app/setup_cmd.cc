#include "app/commands.h"
#include "base/log.h"

namespace app {

void Setup(const std::vector<std::string>&) { base::Fatal("setup: not built yet"); }
void XiaoZhiStoreURL(const std::vector<std::string>&) { base::Fatal("xiaozhi-store-url: not built yet"); }

}  // namespace app
