/*
 * Labels a directory with its project's name by asking git for the common .git directory and, when
 * that gives no usable answer, by taking the last element of the path. The path helpers work on
 * the text alone, so symbolic links are not resolved.
 */
#include "herdr/project.h"

#include <vector>

#include "base/utf8.h"
#include "herdr/label.h"

namespace herdr {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // `..` cancels the element before it: /a/./b/../c becomes /a/c. With nothing to cancel it is
      // dropped under a root (/../x gives /x) but kept in a relative path (../a).
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string BasePath(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string DirPath(std::string_view path) {
  size_t slash = path.rfind('/');
  // The slash is kept so that /.git yields "/" and not an empty string, which CleanPath would turn
  // into ".".
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  return CleanPath(dir);
}

std::string projectName(Deadline deadline, const std::string& dir, std::stop_token stop) {
  if (dir.empty() || dir.front() != '/') return "";
  RunResult run = execute(Within(base::SteadyNow, deadline, kGitTimeout), "git",
                          {"-C", dir, "rev-parse", "--path-format=absolute", "--git-common-dir"},
                          nullptr, std::move(stop));
  if (run.ok()) {
    std::string_view common = base::TrimSpace(run.output);
    // Only a directory called .git has a parent that names the project: /x/api/.git gives api,
    // while a bare store.git falls through.
    if (!common.empty() && common.front() == '/' && BasePath(common) == ".git") {
      return safeLabel(BasePath(DirPath(common)));
    }
  }
  return safeLabel(BasePath(CleanPath(dir)));
}

}  // namespace herdr
