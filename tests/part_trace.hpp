// A multipart part sink that writes what it is given as one comparable string, for the parser's
// tests and fuzz target.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http/multipart.hpp"

// Writes the parts as "{Name=value,...}content|" (the caller adds a failure as "!text"), so one
// string compares a whole run. emptyPiece is called for a data piece without bytes, which the
// parser never hands out.
class PartTrace : public http::PartSink {
 public:
  std::string trace;
  std::size_t dataCalls = 0;

  MaybeError partBegin(http::PartHeaders headers) override {
    trace += "{";
    for (std::size_t i = 0; i < headers.size(); ++i) {
      trace += (i ? "," : "") + headers[i].first + "=" + headers[i].second;
    }
    trace += "}";
    return std::nullopt;
  }
  MaybeError partData(std::string_view bytes) override {
    if (bytes.empty()) emptyPiece();
    ++dataCalls;
    trace.append(bytes);
    return std::nullopt;
  }
  MaybeError partEnd() override {
    trace += "|";
    return std::nullopt;
  }

 protected:
  virtual void emptyPiece() {}
};
