// Which vector instruction set the image code is built for: SSE2 where the compiler targets it,
// none on other machines or when the build asks for the scalar code only (IMG_SCALAR_ONLY).
#pragma once

#if defined(__SSE2__) && defined(__x86_64__) && !defined(IMG_SCALAR_ONLY)
#define IMG_SSE2 1
#else
#define IMG_SSE2 0
#endif
