// libjpeg's failures turned into a longjmp back to the guarded call, its code and text kept.
#pragma once

// clang-format off
#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <jpeglib.h>
// clang-format on

#include <csetjmp>

namespace img::jpeg {

struct ErrorManager {
  jpeg_error_mgr pub;  // first, so the library's pointer converts back
  std::jmp_buf jump;
  int code = 0;                        // the library's code for the failure
  char message[JMSG_LENGTH_MAX] = {};  // and its text, formatted without allocating
};

// Records the failure's code and text in the ErrorManager behind cinfo->err and longjmps to
// its jump. The error exit installed below; a message hook may call it to make a warning fatal.
[[noreturn]] inline void leave(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  err->code = err->pub.msg_code;
  (*err->pub.format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

inline void ignoreMessage(j_common_ptr) {}

// Failures leave(); messages are dropped, so none reaches stderr. Returns the manager to store
// in cinfo.err before jpeg_create_compress or jpeg_create_decompress.
inline jpeg_error_mgr* armErrors(ErrorManager& errors) {
  jpeg_error_mgr* pub = jpeg_std_error(&errors.pub);
  pub->error_exit = leave;
  pub->output_message = ignoreMessage;
  return pub;
}

inline void installErrors(jpeg_compress_struct& cinfo, ErrorManager& errors) {
  cinfo.err = armErrors(errors);
}
inline void installErrors(jpeg_decompress_struct& cinfo, ErrorManager& errors) {
  cinfo.err = armErrors(errors);
}

}  // namespace img::jpeg
