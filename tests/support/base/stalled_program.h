// A program whose start stalls, as one on a network mount that does not
// answer: a copy of a program under a write lease that we hold. Every open
// of the file, an exec's included, waits until the lease is given up (or the
// kernel breaks it, 45 s by default), so the exec sits in the kernel as it
// would on a dead mount, while looking the file up (stat, access) answers.
#pragma once

#include <string>

#include "base/fd.h"

namespace testkit {

class StalledProgram {
 public:
  // Copies `program` to `path` (its mode 0755) and takes the lease. The
  // process ignores SIGIO from then on: the lease holder is told of each
  // open by it.
  StalledProgram(const std::string& program, const std::string& path);
  ~StalledProgram() { Release(); }
  StalledProgram(const StalledProgram&) = delete;
  StalledProgram& operator=(const StalledProgram&) = delete;

  // False when the file system grants no lease (the caller skips its test).
  bool stalled() const { return lease_.valid(); }
  const std::string& path() const { return path_; }
  // Gives up the lease: the starts waiting for it go on. (Closing our
  // descriptor would not do: a child that shares it until its exec keeps
  // the file, and so the lease, open.)
  void Release();

 private:
  std::string path_;
  base::UniqueFd lease_;
};

}  // namespace testkit
