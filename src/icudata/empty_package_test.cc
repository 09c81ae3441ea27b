#include <unicode/udata.h>
#include <unicode/utypes.h>

#include <gtest/gtest.h>

extern "C" const char U_ICUDATA_ENTRY_POINT[];

namespace {

// ICU checks a package's header when it is handed one: a malformed header
// is refused with U_INVALID_FORMAT_ERROR.
TEST(EmptyPackageTest, IcuAcceptsItAsCommonData) {
  UErrorCode status = U_ZERO_ERROR;
  udata_setCommonData(U_ICUDATA_ENTRY_POINT, &status);
  EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
}

}  // namespace
