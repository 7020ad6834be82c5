// imageservice-check-config: reads a config.json as the service would, prints the line the
// service would print, then one line per thing the reading rules pass over without a word.
// Exit status 0 when there is nothing to say, 1 when there is, 2 for a wrong command line.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_io.hpp"
#include "service/read_config.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: imageservice-check-config [FILE]\n"
    "Reads FILE (default: config.json) by the rules the image service reads its configuration\n"
    "with, prints the configuration line the service would print, then one line for each thing\n"
    "those rules pass over in silence. Exit status 0: nothing passed over; 1: something was.\n";

void put(FILE* stream, std::string_view text) { std::fwrite(text.data(), 1, text.size(), stream); }

void line(std::string_view text) {
  put(stdout, text);
  put(stdout, "\n");
}

// The service runs from the file's folder, so a relative Folder is taken from there.
std::string folderPath(const std::string& file, const std::string& folder) {
  if (!folder.empty() && folder.front() == '/') return folder;
  const std::size_t slash = file.rfind('/');
  const std::string base = slash == std::string::npos ? "." : file.substr(0, slash + 1);
  if (folder.empty()) return base;
  return base == "." ? folder : base + (base.back() == '/' ? "" : "/") + folder;
}

void checkFolder(const std::string& file, const Config& c, std::vector<std::string>& notes) {
  const std::string shown = c.Folder.empty() ? "Folder (empty: the working directory)"
                                             : "Folder \"" + c.Folder + "\"";
  const std::string path = folderPath(file, c.Folder);
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    notes.push_back(shown + " does not exist; every upload would fail to store");
  } else if (!S_ISDIR(st.st_mode)) {
    notes.push_back(shown + " is not a folder; every upload would fail to store");
  } else if (access(path.c_str(), W_OK | X_OK) != 0) {
    notes.push_back(shown + " is not writable by uid " + std::to_string(geteuid()) +
                    "; every upload would fail to store");
  }
}

void checkSize(std::string_view key, std::int64_t value, std::vector<std::string>& notes) {
  if (value < 0) {
    notes.push_back("\"" + std::string(key) + "\" is negative (" + std::to_string(value) +
                    "); it is stored as it stands");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string file = "config.json";
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    put(stdout, kUsage);
    return 0;
  }
  if (argc > 2 || (argc == 2 && (argv[1][0] == '-' || argv[1][0] == '\0'))) {
    put(stderr, kUsage);
    return 2;
  }
  if (argc == 2) file = argv[1];

  FileRead read = readWholeFile(file, file);
  // The service's lines, as it prints them at start.
  if (read.error) line("error:  " + read.error->text);
  std::vector<std::string> notes;
  // A file that could not be opened has no contents to find fault with: its line says it all.
  const bool anyContents = !read.error || !read.value.empty();
  const Config c = anyContents ? decodeConfig(read.value, notes) : decodeConfig(read.value);
  line(textForm(c));
  checkFolder(file, c, notes);
  checkSize("imgWidth", c.ImgWidth, notes);
  checkSize("imgHeigh", c.ImgHeigh, notes);
  for (const std::string& n : notes) line(n);
  std::fflush(stdout);
  return read.error || !notes.empty() ? 1 : 0;
}
