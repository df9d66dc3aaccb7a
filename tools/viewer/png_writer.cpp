#include "viewer/png_writer.hpp"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <png.h>

namespace tavix::tools {
namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// libpng reports errors through a callback that must not return; the message
// is kept and control goes back through the jump buffer.
void on_png_error(png_structp png, png_const_charp message) {
  auto* text = static_cast<std::string*>(png_get_error_ptr(png));
  if (text) *text = message;
  png_longjmp(png, 1);
}
void on_png_warning(png_structp, png_const_charp) {}

// Kept apart from the setjmp frame so no object with a destructor lives there.
bool write_rows(png_structp png, png_infop info, std::FILE* f, std::uint32_t width, std::uint32_t height,
                std::vector<png_bytep>& rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, f);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_set_bgr(png);  // the rows are blue, green, red, alpha
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

Result<> write_png_bgra(const std::filesystem::path& file, std::span<const std::uint8_t> bgra,
                        std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return fail("imagen vacía: no se escribe PNG");
  const std::size_t stride = std::size_t{width} * 4;
  if (bgra.size() != stride * height)
    return fail(fmt::format("la imagen tiene {} bytes, se esperaban {}", bgra.size(), stride * height));

  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(file.c_str(), "wb"));
  if (!f) return fail(fmt::format("no se pudo crear {}", file.string()));

  std::string error;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, on_png_error, on_png_warning);
  if (!png) return fail("libpng: sin memoria");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return fail("libpng: sin memoria");
  }
  std::vector<png_bytep> rows(height);
  for (std::uint32_t y = 0; y < height; ++y)
    rows[y] = const_cast<png_bytep>(bgra.data() + y * stride);  // libpng only reads them
  bool ok = write_rows(png, info, f.get(), width, height, rows);
  png_destroy_write_struct(&png, &info);
  if (!ok) return fail(fmt::format("no se pudo escribir {}: {}", file.string(), error));
  if (std::fflush(f.get()) != 0 || std::ferror(f.get()))
    return fail(fmt::format("no se pudo escribir {}", file.string()));
  return {};
}

}  // namespace tavix::tools
