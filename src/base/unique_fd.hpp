// An owned file descriptor, closed with its owner.
#pragma once

#include "base/error.hpp"

// Owns one file descriptor; -1 is none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  ~UniqueFd();

  int get() const { return fd_; }
  int release();
  // Closes now, which can report a late write error: close's errno as a kSystem error with its
  // reason as text, or none.
  MaybeError close();

 private:
  int fd_ = -1;
};
