#include "support/base/stalled_program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

namespace testkit {

StalledProgram::StalledProgram(const std::string& program, const std::string& path) : path_(path) {
  signal(SIGIO, SIG_IGN);
  std::error_code ignored;
  std::filesystem::copy_file(program, path, std::filesystem::copy_options::overwrite_existing,
                             ignored);
  chmod(path.c_str(), 0755);
  lease_ = base::UniqueFd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // A write lease needs no other open of the file, ours for reading aside.
  if (lease_.valid() && fcntl(lease_.get(), F_SETLEASE, F_WRLCK) != 0) lease_.Reset();
}

void StalledProgram::Release() {
  if (lease_.valid()) fcntl(lease_.get(), F_SETLEASE, F_UNLCK);
  lease_.Reset();
}

}  // namespace testkit
