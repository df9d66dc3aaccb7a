/*
 * Tests that each log target writes under its own name, that lines below info are dropped, and
 * that install succeeds only once.
 */
#include <gtest/gtest.h>

#include "base/log.hpp"

namespace tavix::log {
namespace {

TEST(Log, EachTargetLogsUnderItsOwnNameFromInfoUp) {
  Capture capture;
  server().info("visor {} autenticado", "127.0.0.1:5000");
  input().warn("x");
  filex().error("y");
  // debug is below info, so this line is absent from the captured lines.
  transport().debug("not shown");
  asistencia().info("z");
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                 "info rd_server: visor 127.0.0.1:5000 autenticado",
                                 "warning rd_server::input: x",
                                 "error rd_transport::filex: y",
                                 "info tavix_asistencia: z",
                             }));
}

TEST(Log, InstallsOnlyOnce) {
  ASSERT_TRUE(install().has_value());
  // A second install returns no value.
  EXPECT_FALSE(install().has_value());
}

}  // namespace
}  // namespace tavix::log
