// The configuration reader on arbitrary file contents: no sanitizer report, a text form for
// whatever it reads, and the record it reads comes back the same from a file written from it.
#include <string>

#include "fuzz_check.hpp"
#include "service/read_config.hpp"

namespace {

// A JSON string of already valid UTF-8 text.
std::string quoted(const std::string& s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      out += "\\u00";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + quoted(items[i]);
  return out + "]";
}

bool same(const Config& a, const Config& b) {
  return a.Folder == b.Folder && a.BlockedIPs == b.BlockedIPs && a.AllowedIPs == b.AllowedIPs &&
         a.ImgWidth == b.ImgWidth && a.ImgHeigh == b.ImgHeigh;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view contents(reinterpret_cast<const char*>(data), size);
  Config c = decodeConfig(contents);
  FUZZ_CHECK(same(decodeConfig(contents), c), "two readings differ");
  // Listing what it passes over never changes what it reads.
  std::vector<std::string> notes;
  FUZZ_CHECK(same(decodeConfig(contents, notes), c), "the reading that lists what it passed over differs");
  std::string text = textForm(c);
  FUZZ_CHECK(text.size() >= 2 && text.front() == '{' && text.back() == '}');

  std::string file = "{\"Folder\":" + quoted(c.Folder) + ",\"blockedIPs\":" + list(c.BlockedIPs) +
                     ",\"allowedIPs\":" + list(c.AllowedIPs) +
                     ",\"imgWidth\":" + std::to_string(c.ImgWidth) +
                     ",\"imgHeigh\":" + std::to_string(c.ImgHeigh) + "}";
  Config again = decodeConfig(file);
  FUZZ_CHECK(same(again, c), "written back as " + file + " it reads as " + textForm(again));
  // Every key known, of its kind, once: nothing to pass over.
  std::vector<std::string> none;
  decodeConfig(file, none);
  FUZZ_CHECK(none.empty(), "written back as " + file + " it passes over: " + none.front());
  return 0;
}
