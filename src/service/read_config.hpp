// The configuration record, its one process-wide instance, its loading and its text form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct Config {
  std::string Folder;
  std::vector<std::string> BlockedIPs;
  std::vector<std::string> AllowedIPs;
  std::int64_t ImgWidth = 0;
  std::int64_t ImgHeigh = 0;
  // Peers whose X-Forwarded-For names the client; empty: the header is never read.
  std::vector<std::string> TrustedProxies;
};

// The one instance: empty until readConfig fills it at start-up, read-only afterwards.
extern const Config& config;

// Reads the file at path into config. A failed read prints one line on standard output;
// a malformed file is applied as far as the decoding rules allow, silently. Call once,
// before serving starts.
void readConfig(const std::string& path);

// Decodes file contents into a record, starting from the empty value. Invalid JSON
// applies nothing; members of the wrong kind leave their fields as they were.
Config decodeConfig(std::string_view contents);

// The same decoding, which also writes into passedOver one readable line for each thing the
// rules pass over without a word (invalid JSON and where, a value of the wrong kind, a key that
// matches no field, an allow list left empty by a value that was not a list). The record is
// the one decodeConfig gives.
Config decodeConfig(std::string_view contents, std::vector<std::string>& passedOver);

// One line, e.g. "{images [10.0.0.7 10.0.0.8] [] 640 480}"; texts are written raw. A non-empty
// TrustedProxies follows as a sixth field, "{images [] [] 640 480 [10.0.0.2]}", so a file
// without it prints as it always has.
std::string textForm(const Config& c);
