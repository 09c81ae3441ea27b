// Naming the project of an agent's working directory. Git knows which
// repository a directory belongs to, and names a linked worktree's main
// repository, so all worktrees of one repository share its name; outside a
// repository the directory's own name serves.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "herdr/execute.h"

namespace herdr {

constexpr auto kGitTimeout = std::chrono::milliseconds(500);

// The project label of the absolute directory `dir`: the name of the
// directory that holds the repository's common .git directory, as
// `git -C dir rev-parse --path-format=absolute --git-common-dir` reports it
// within 500 ms; else the last element of the cleaned `dir`. Always passed
// through safeLabel; "" for an empty or relative `dir` (git is not run). A
// requested `stop` kills git at once (the directory's own name is returned).
std::string projectName(Deadline deadline, const std::string& dir, std::stop_token stop = {});

// Lexical path helpers with the results of Go's path/filepath on Unix.
std::string CleanPath(std::string_view path);
std::string BasePath(std::string_view path);
std::string DirPath(std::string_view path);

}  // namespace herdr
