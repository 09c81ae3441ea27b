#include "secretstore/secretstore.h"

namespace secretstore {

const base::ErrorIdentity kNotFoundIdentity{};
base::Error ErrNotFound() { return base::Error("secret not found", &kNotFoundIdentity); }

base::Result<std::string> Lookup(const std::vector<std::string>&) { return base::Fail(ErrNotFound()); }
base::Result<void> Store(const std::string&, const std::string&, const std::vector<std::string>&) {
  return base::Fail("secret store is not built yet");
}

}  // namespace secretstore
