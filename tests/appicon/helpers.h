/*
 * Gives the icon tests scratch directories, file writing and reading, PNG encoding and decoding
 * through libpng, and a fixed getenv substitute. TempDir creates a unique directory and removes it
 * with everything inside when destroyed. SolidPNG and DecodePNG are used together: the first
 * produces known image bytes and the second turns any PNG back into RGBA pixels for checking.
 * FixedEnv returns a callable that can be passed where code expects getenv.
 */
#pragma once
// Temporary trees and PNG files for the icon tests.

#include <png.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::appicontest {

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable buffer.
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantrel-icon-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  // Joins with a plain slash and returns a string, so root / "a/b" can be passed straight to the
  // file helpers.
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& data, unsigned mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The temporary stream is closed at the end of this statement, so the data is on disk before
  // chmod sets the mode.
  std::ofstream(path, std::ios::binary) << data;
  ::chmod(path.c_str(), mode);
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An opaque square PNG of one colour.
inline std::string SolidPNG(int size, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  std::string out;
  // No libpng error callbacks are installed here.
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // Encoded bytes are appended to out through the write callback; the flush callback does nothing.
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep d, png_size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(d), n);
      },
      [](png_structp) {});
  png_set_IHDR(png, info, size, size, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<png_byte> row(size * 3);
  // A single row of size RGB triples is filled once and then written size times.
  for (int x = 0; x < size; ++x) row[x * 3] = r, row[x * 3 + 1] = g, row[x * 3 + 2] = b;
  for (int y = 0; y < size; ++y) png_write_row(png, row.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

struct Image {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4
  std::array<std::uint8_t, 4> At(int x, int y) const {
    // Pixels are packed row by row, four bytes each. At width 64, pixel (1, 2) starts at
    // (2*64+1)*4 = 516.
    const auto* p = &rgba[(y * width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
  }
};

// Decodes any PNG to 8-bit RGBA; nullopt when it is none.
inline std::optional<Image> DecodePNG(const std::string& data) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, data.data(), data.size())) return std::nullopt;
  // Setting the format after reading the header makes libpng convert any input to 8-bit RGBA when
  // the image is finished.
  img.format = PNG_FORMAT_RGBA;
  Image out;
  out.width = static_cast<int>(img.width);
  out.height = static_cast<int>(img.height);
  // PNG_IMAGE_SIZE is computed from the format just set; a stride of 0 in the next call means rows
  // are packed with no padding.
  out.rgba.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, out.rgba.data(), 0, nullptr)) return std::nullopt;
  return out;
}

// getenv over a fixed table (nothing from the real environment).
inline auto FixedEnv(std::map<std::string, std::string> vars) {
  // The table is shared, so every copy of the returned lambda keeps it alive and the returned
  // c_str pointers remain valid while any copy exists.
  auto table = std::make_shared<std::map<std::string, std::string>>(std::move(vars));
  return [table](const char* name) -> const char* {
    auto it = table->find(name);
    return it == table->end() ? nullptr : it->second.c_str();
  };
}

}  // namespace vantrel::appicontest
