/*
 * Tests Error chains and the OS error helpers. message gives the outermost text, chain joins every
 * level with ": ", and cause gives the next level down. OS errors read as the system text followed
 * by "(os error N)".
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "base/error.hpp"
#include "base/os_error.hpp"

namespace tavix {
namespace {

TEST(Error, OutermostMessageAndWholeChain) {
  Error inner("No such file or directory (os error 2)");
  // context wraps the whole error under a new outer message, making three levels.
  Error outer = Error("no se pudo abrir", inner).context("host de asistencia terminó");
  EXPECT_EQ(outer.message(), "host de asistencia terminó");
  EXPECT_EQ(outer.chain(), "host de asistencia terminó: no se pudo abrir: No such file or directory (os error 2)");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "no se pudo abrir");
  EXPECT_EQ(Error("solo").chain(), "solo");
}

TEST(OsError, SystemMessageFollowedByCode) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(error_code_text(std::error_code(EACCES, std::generic_category())), "Permission denied (os error 13)");
  // last_os_error reads the errno set just before it.
  errno = ENOTDIR;
  EXPECT_EQ(last_os_error().message(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace tavix
