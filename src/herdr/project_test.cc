/*
 * Checks the path helpers against a table, and projectName against plain directories, repositories
 * built with the git command, and a fake git that answers too late. Tests that touch the disk work
 * in their own TempDir under /tmp, which must not itself lie inside a repository, or the fallback
 * cases would get that repository's name. The worktree and bare-repository tests need git on PATH.
 */
#include "herdr/project.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace herdr {
namespace {

using namespace std::chrono_literals;

// Far enough off that the 500 ms git limit, not the caller's deadline, decides the outcome.
Deadline Far() { return std::chrono::steady_clock::now() + 60s; }

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the X's, so this must be a writable array; path_ copies
    // it before the array goes out of scope.
    char tmpl[] = "/tmp/herdr_proj_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void Shell(const std::string& command) {
  // A failed ASSERT returns from this helper only; the calling test carries on.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// BasePath does not clean its input while DirPath cleans its result, hence "a/.." has base ".."
// but dir "a". For "/srv/x/" the directory is all that stands before the last slash, so it is
// /srv/x and not /srv.
TEST(PathTest, CleanBaseAndDirFollowGo) {
  struct Case {
    const char* in;
    const char* clean;
    const char* base;
    const char* dir;
  } cases[] = {
      {"/srv/x/", "/srv/x", "x", "/srv/x"},
      {"/srv//x", "/srv/x", "x", "/srv"},
      {"/a/./b/../c", "/a/c", "c", "/a"},
      {"/../x", "/x", "x", "/"},
      {"/", "/", "/", "/"},
      {"///", "/", "/", "/"},
      {"", ".", ".", "."},
      {"a/..", ".", "..", "a"},
      {"../a", "../a", "a", ".."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.clean);
    EXPECT_EQ(BasePath(c.in), c.base);
    EXPECT_EQ(DirPath(c.in), c.dir);
  }
  EXPECT_EQ(DirPath("/home/u/src/api/.git"), "/home/u/src/api");
  EXPECT_EQ(DirPath("/.git"), "/");
  EXPECT_EQ(DirPath("x"), ".");
}

TEST(ProjectNameTest, WithoutARepositoryTheDirectoryNameServes) {
  TempDir tmp;
  std::string dir = tmp.path() + "/notes";
  std::filesystem::create_directories(dir + "/sub");
  // "dot dot" gives notes only because the path is cleaned before its last element is taken. The
  // missing directory shows that the fallback needs no existing path. "/" and "~home" come back
  // empty from safeLabel.
  struct Case {
    const char* name;
    std::string dir;
    std::string want;
  } cases[] = {
      {"empty", "", ""},
      {"relative", "src/x", ""},
      {"root", "/", ""},
      {"trailing slash", dir + "/", "notes"},
      {"dot dot", dir + "/sub/..", "notes"},
      {"missing directory", tmp.path() + "/gone/x/", "x"},
      {"label rules apply", tmp.path() + "/~home", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(projectName(Far(), c.dir), c.want);
  }
}

TEST(ProjectNameTest, RepositoryAndItsLinkedWorktreesShareTheName) {
  TempDir tmp;
  const std::string repo = tmp.path() + "/api";
  const std::string tree = tmp.path() + "/api-feature";
  Shell("git init -q " + repo);
  // The commit gives the worktree something to check out, and the identity is passed with -c so
  // that the test does not depend on the user's git configuration.
  Shell("git -C " + repo + " -c user.name=t -c user.email=t@t commit -q --allow-empty -m init");
  Shell("git -C " + repo + " worktree add -q " + tree + " 2>/dev/null");
  std::filesystem::create_directories(repo + "/src/deep");
  EXPECT_EQ(projectName(Far(), repo), "api");
  EXPECT_EQ(projectName(Far(), repo + "/src/deep"), "api");
  // The worktree's own directory is api-feature, so "api" can only have come from the common .git
  // directory.
  EXPECT_EQ(projectName(Far(), tree), "api");
}

TEST(ProjectNameTest, BareRepositoryFallsBackToTheDirectoryName) {
  TempDir tmp;
  Shell("git init -q --bare " + tmp.path() + "/store.git");
  // Git reports store.git itself as the common directory; as that is not named .git, the path's
  // last element is used.
  EXPECT_EQ(projectName(Far(), tmp.path() + "/store.git"), "store.git");
}

// A git that cannot answer in time leaves the directory's own name.
TEST(ProjectNameTest, SlowGitFallsBackWithin500ms) {
  TempDir tmp;
  const std::string bin = tmp.path() + "/bin";
  std::filesystem::create_directories(bin);
  {
    // The inner block closes the stream, so the script is fully written and no longer open for
    // writing when it is run.
    std::ofstream git(bin + "/git");
    git << "#!/bin/sh\nsleep 5\necho /x/other/.git\n";
  }
  std::filesystem::permissions(bin + "/git", std::filesystem::perms::owner_all);
  const char* old = getenv("PATH");
  std::string saved = old ? old : "";
  // Putting `bin` first makes the fake git win, while the rest of PATH still supplies `sleep`.
  setenv("PATH", (bin + ":" + saved).c_str(), 1);
  auto start = std::chrono::steady_clock::now();
  std::string got = projectName(Far(), tmp.path() + "/proj");
  auto took = std::chrono::steady_clock::now() - start;
  setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(got, "proj");
  // The lower bound shows the fake git was really waited for, the upper one that its 5 s sleep was
  // cut short. Had its answer been used, the name would be "other".
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 1500ms);
}

}  // namespace
}  // namespace herdr
