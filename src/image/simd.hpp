// Which vector code the image code is built with. IMG_SSE2: SSE2 intrinsics, where the compiler
// targets x86-64. IMG_VECTOR_TYPES: GCC's portable vector types, lowered to whatever the target
// has. A build that asks for the scalar code only (IMG_SCALAR_ONLY) gets neither, as a machine
// without vector units would, so that an x86 build can test the scalar paths.
#pragma once

#if defined(__SSE2__) && defined(__x86_64__) && !defined(IMG_SCALAR_ONLY)
#define IMG_SSE2 1
#else
#define IMG_SSE2 0
#endif

#if defined(IMG_SCALAR_ONLY)
#define IMG_VECTOR_TYPES 0
#else
#define IMG_VECTOR_TYPES 1
#endif
