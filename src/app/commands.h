// The commands that the entry dispatches to. Each takes the arguments after
// the command word, returns on a normal end (exit status 0) and ends the
// process itself on failure.
#pragma once

#include <string>
#include <vector>

namespace app {

// setup [--force]
void Setup(const std::vector<std::string>& args);
// xiaozhi-store-url [--url url]
void XiaoZhiStoreURL(const std::vector<std::string>& args);
// agents [--query text]
void Agents(const std::vector<std::string>& args);

}  // namespace app
