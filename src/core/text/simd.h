#pragma once

// SSE2 is part of every x86-64 processor; elsewhere the scalar paths serve.
#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define QUILLPOST_SSE2 1
#else
#define QUILLPOST_SSE2 0
#endif
