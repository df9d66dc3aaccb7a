/*
 * Tests how a host ID is loaded from a text file or, when the file is blank, missing or not UTF-8,
 * derived and written back. They also cover the nine-digit grouped format derive_id produces, the
 * sub-second part of a time point, and the computer name read from the environment. Each fixture
 * test works in its own temporary folder, which is removed again afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "base/log.hpp"
#include "server/host_id.hpp"

namespace tavix::server {
namespace {

namespace fs = std::filesystem;

class HostIdFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs and tests apart, and the remove_all clears
    // anything left from an earlier run.
    dir = fs::temp_directory_path() / ("tavix-id-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    path = dir / "asistencia-id.txt";
  }
  void TearDown() override { fs::remove_all(dir); }
  // Binary mode writes "\r\n" and the non-ASCII bytes exactly as given.
  void write(const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
  std::string read() {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  fs::path dir, path;
};

const std::regex kDerived("[0-9]{3}-[0-9]{3}-[0-9]{3}");

TEST_F(HostIdFile, StoredIdIsTrimmedAndFileLeftAlone) {
  write("  987-654-300\r\n");
  EXPECT_EQ(load_or_create_id(path), "987-654-300");
  // Trimming applies only to the returned value; the file keeps its spaces and line ending.
  EXPECT_EQ(read(), "  987-654-300\r\n");
  // Any non-blank UTF-8 text is accepted as an ID, even if it does not follow the derived pattern.
  write("caja 7");
  EXPECT_EQ(load_or_create_id(path), "caja 7");
  // Every White_Space character, including the non-ASCII ones, is trimmed.
  write("\u3000\u00A0\u2028\u0085 x y \u202F\u205F\u1680\u200A\t\v\f");
  EXPECT_EQ(load_or_create_id(path), "x y");
  // Characters outside the list stay (U+200B is not White_Space).
  write("\u200Bz");
  EXPECT_EQ(load_or_create_id(path), "\u200Bz");
}

TEST_F(HostIdFile, BlankMissingOrNonUtf8FileGetsANewDerivedIdWritten) {
  // Whitespace only, bytes that are not valid UTF-8, and an empty optional meaning no file at all.
  for (const std::optional<std::string>& content : {std::optional<std::string>(" \r\n \n"),
                                                   std::optional<std::string>("\xff\xfe"),
                                                   std::optional<std::string>()}) {
    if (content) write(*content); else fs::remove(path);
    const std::string id = load_or_create_id(path);
    EXPECT_TRUE(std::regex_match(id, kDerived)) << id;
    // The file holds exactly the ID with no newline, and reloading it returns the same ID rather
    // than a new one.
    EXPECT_EQ(read(), id);
    EXPECT_EQ(load_or_create_id(path), id);
  }
}

TEST_F(HostIdFile, MissingFolderIsCreated) {
  const fs::path nested = dir / "a" / "b" / "asistencia-id.txt";
  const std::string id = load_or_create_id(nested);
  EXPECT_TRUE(fs::exists(nested));
  EXPECT_TRUE(std::regex_match(id, kDerived));
}

TEST_F(HostIdFile, UnwritableFileIsLoggedAndTheIdStillReturned) {
  log::Capture capture;
  const fs::path blocked = dir / "is-a-file" / "asistencia-id.txt";
  // A regular file stands where a folder is needed, so creating the directory fails with ENOTDIR.
  std::ofstream(dir / "is-a-file") << "x";
  const std::string id = load_or_create_id(blocked);
  EXPECT_TRUE(std::regex_match(id, kDerived));
  // One warning is logged, and the derived ID is still returned to the caller.
  EXPECT_EQ(capture.count("warning rd_server: no se pudo guardar el ID en " + blocked.string() + ": "), 1u);
  EXPECT_TRUE(capture.contains("(os error 20)"));
}

TEST(DeriveId, GroupsOfThreeZeroPaddedDigits) {
  // Nine digits, zero-padded and split into groups of three: 5,000,000 becomes "005-000-000".
  EXPECT_EQ(derive_id(5'000'000), "005-000-000");
  EXPECT_EQ(derive_id(999'999'999), "999-999-999");
  EXPECT_EQ(derive_id(0), "000-000-000");
  EXPECT_EQ(derive_id(123'456'700), "123-456-700");
  using namespace std::chrono;
  EXPECT_EQ(subsecond_nanos(system_clock::time_point(seconds(5) + nanoseconds(42))), 42u);
  // A time point before the epoch yields 0, not a negative or wrapped fraction.
  EXPECT_EQ(subsecond_nanos(system_clock::time_point(-seconds(5) + nanoseconds(42))), 0u);
}

TEST(ComputerName, EnvironmentValueOrPc) {
  ::setenv("COMPUTERNAME", "OFICINA-3", 1);
  EXPECT_EQ(computer_name(), "OFICINA-3");
  ::setenv("COMPUTERNAME", "\xff", 1);
  EXPECT_EQ(computer_name(), "PC");
  ::unsetenv("COMPUTERNAME");
  EXPECT_EQ(computer_name(), "PC");
}

}  // namespace
}  // namespace tavix::server
