// The generated stand-in icon, image signatures, and the small helpers the
// icon sources share.

#include <fcntl.h>
#include <png.h>
#include <stdlib.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "appicon/appicon.h"

namespace vantrel::appicon {
namespace {

// The side of the generated square in pixels; the row buffer below holds this many pixels at 3
// bytes each.
constexpr int kAvatarSize = 64;

// The libpng write callback: appends each chunk of encoded bytes to the std::string registered as
// the I/O pointer by png_set_write_fn.
void WriteToString(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

// Output goes to memory, so a flush has nothing to do.
void FlushNothing(png_structp) {}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string generateAvatar(std::string_view name) {
  // An empty name is hashed as "?", so every name, including "", gets a colour; the same name
  // always gives the same colour.
  if (name.empty()) name = "?";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  EVP_Digest(name.data(), name.size(), md, &md_len, EVP_md5(), nullptr);

  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  // If libpng cannot allocate its structures, an empty string is returned.
  if (!png) return out;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return out;
  }
  // libpng reports errors by longjmp; nothing below owns resources that
  // need unwinding.
  if (setjmp(png_jmpbuf(png))) {
    // After a libpng error the partial output is discarded and the result is empty.
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, WriteToString, FlushNothing);
  // 8-bit RGB with no alpha channel, which makes the square opaque.
  png_set_IHDR(png, info, kAvatarSize, kAvatarSize, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // A single row is filled once and written 64 times, since every pixel has the same colour.
  png_byte row[kAvatarSize * 3];
  for (int x = 0; x < kAvatarSize; ++x) {
    row[x * 3] = md[0];
    row[x * 3 + 1] = md[1];
    row[x * 3 + 2] = md[2];
  }
  for (int y = 0; y < kAvatarSize; ++y) png_write_row(png, row);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

bool IsPNG(std::string_view b) { return StartsWith(b, "\x89PNG\r\n\x1a\n"); }

std::optional<std::pair<int, int>> PNGSize(std::string_view b) {
  // Signature, then the IHDR chunk: length, "IHDR", width, height.
  if (!IsPNG(b) || b.size() < 24 || b.substr(12, 4) != "IHDR") return std::nullopt;
  auto be32 = [&](std::size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(b.data()) + at;
    // The top bit is masked off, so the int is never negative.
    return static_cast<int>((std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 |
                             std::uint32_t(p[2]) << 8 | std::uint32_t(p[3])) &
                            0x7fffffff);
  };
  return std::make_pair(be32(16), be32(20));
}

bool LooksLikeImage(std::string_view b) {
  // Only the leading bytes are checked; a truncated file with a matching prefix still passes.
  return IsPNG(b) || StartsWith(b, "\xff\xd8\xff") || StartsWith(b, "GIF87a") ||
         StartsWith(b, "GIF89a") ||
         (b.size() >= 12 && StartsWith(b, "RIFF") && b.substr(8, 4) == "WEBP") ||
         StartsWith(b, "icns") || StartsWith(b, std::string_view("\0\0\1\0", 4)) ||
         StartsWith(b, "BM") || StartsWith(b, std::string_view("II*\0", 4)) ||
         StartsWith(b, std::string_view("MM\0*", 4));
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // The unreserved characters pass through; for example "a-b_c.d~" is unchanged.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // Each other byte becomes two uppercase hex digits: "/" becomes "%2F", and the UTF-8 bytes
      // of "é" become "%C3%A9".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string NewTempFile(const std::function<const char*(const char*)>& getenv,
                        std::string_view suffix) {
  // The injected lookup is used when one is given; otherwise the process environment.
  const char* dir = getenv ? getenv("TMPDIR") : ::getenv("TMPDIR");
  std::string path = (dir && *dir) ? dir : "/tmp";
  if (path.back() != '/') path += '/';
  path += "vantrel-icon-XXXXXX";
  path += suffix;
  // mkstemps replaces the six X's and keeps the suffix's characters at the end; it creates the
  // file exclusively, so the name is unique to this caller.
  int fd = mkstemps(path.data(), static_cast<int>(suffix.size()));
  if (fd < 0) return "";
  ::close(fd);
  return path;
}

}  // namespace vantrel::appicon
