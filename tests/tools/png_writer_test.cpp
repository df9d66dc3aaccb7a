/*
 * Checks write_png_bgra by decoding what it wrote with libpng's simplified reader and comparing
 * every channel against the BGRA input, and checks the inputs it refuses. The fixture constructor
 * creates a temporary directory whose name joins the process id and the current test's name, and
 * the destructor removes it with all its contents. Tests in one run, and runs in separate
 * processes, therefore write to separate directories.
 */
#include "viewer/png_writer.hpp"

#include <filesystem>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

namespace tavix::tools {
namespace {

class PngWriterTest : public ::testing::Test {
 protected:
  PngWriterTest()
      : dir_(std::filesystem::temp_directory_path() /
             ("tavix-png-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    std::filesystem::create_directories(dir_);
  }
  ~PngWriterTest() override { std::filesystem::remove_all(dir_); }

  // Decodes a PNG file to 8-bit RGBA with libpng's own reader.
  static std::vector<std::uint8_t> read_rgba(const std::filesystem::path& file, std::uint32_t& width,
                                             std::uint32_t& height) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    // Fails on a missing or non-PNG file; the empty vector it returns then fails the caller's size
    // assertions, and width and height keep their old values.
    if (!png_image_begin_read_from_file(&image, file.c_str())) return {};
    // Set after begin_read, this asks libpng to convert whatever the file stores to 8-bit RGBA, so
    // PNG_IMAGE_SIZE gives width * height * 4.
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
    // Row stride 0 lets libpng use packed rows; no background or colormap is needed because the
    // format keeps alpha.
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {};
    width = image.width;
    height = image.height;
    return pixels;
  }

  std::filesystem::path dir_;
};

TEST_F(PngWriterTest, DecodedPixelsAreTheImageInRgbaOrder) {
  // 3 x 2 pixels, every byte different, alpha not always opaque.
  std::vector<std::uint8_t> bgra(3 * 2 * 4);
  // i * 10 + 5 for i from 0 to 23 gives 5 to 235, all distinct, so a swapped channel cannot match
  // by chance, and alpha bytes such as 35 are not 255.
  for (std::size_t i = 0; i < bgra.size(); ++i) bgra[i] = static_cast<std::uint8_t>(i * 10 + 5);
  auto file = dir_ / "screen.png";
  auto written = write_png_bgra(file, bgra, 3, 2);
  ASSERT_TRUE(written) << written.error().chain();

  std::uint32_t width = 0, height = 0;
  auto rgba = read_rgba(file, width, height);
  ASSERT_EQ(width, 3u);
  ASSERT_EQ(height, 2u);
  ASSERT_EQ(rgba.size(), bgra.size());
  for (std::size_t p = 0; p < 6; ++p) {
    // BGRA byte 2 is red and must land at RGBA byte 0, blue moves the other way, and green and
    // alpha keep their places.
    EXPECT_EQ(rgba[p * 4 + 0], bgra[p * 4 + 2]) << "red of pixel " << p;
    EXPECT_EQ(rgba[p * 4 + 1], bgra[p * 4 + 1]) << "green of pixel " << p;
    EXPECT_EQ(rgba[p * 4 + 2], bgra[p * 4 + 0]) << "blue of pixel " << p;
    EXPECT_EQ(rgba[p * 4 + 3], bgra[p * 4 + 3]) << "alpha of pixel " << p;
  }
}

TEST_F(PngWriterTest, RefusesWhatItCannotWrite) {
  std::vector<std::uint8_t> pixels(4 * 4 * 4, 0x80);
  // 60 bytes where 4 x 4 x 4 = 64 are needed; the next line checks that no partial file was left.
  EXPECT_FALSE(write_png_bgra(dir_ / "short.png", std::span(pixels).first(60), 4, 4));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "short.png"));
  EXPECT_FALSE(write_png_bgra(dir_ / "empty.png", {}, 0, 0));
  auto missing_dir = write_png_bgra(dir_ / "no-such-dir" / "x.png", pixels, 4, 4);
  ASSERT_FALSE(missing_dir);
  // The error text must name the missing directory.
  EXPECT_NE(missing_dir.error().message().find("no-such-dir"), std::string::npos);
}

}  // namespace
}  // namespace tavix::tools
