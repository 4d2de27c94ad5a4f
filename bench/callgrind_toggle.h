#pragma once
// Switches callgrind's collection on or off around a measured operation (the counting
// drivers run with --collect-atstart=no); nothing without valgrind's header.
#if defined(QM412C_HAVE_CALLGRIND)
#include <valgrind/callgrind.h>
#define QM412C_TOGGLE_COLLECT() CALLGRIND_TOGGLE_COLLECT
#else
#define QM412C_TOGGLE_COLLECT() \
  do {                          \
  } while (false)
#endif
