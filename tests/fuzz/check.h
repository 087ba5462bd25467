// A property of a fuzz target that must hold; a failure names itself on
// the standard error descriptor (the streams may be caught just then) and
// aborts, so that libFuzzer keeps the input.
#pragma once
#include <cstdio>
#include <cstdlib>

[[noreturn]] inline void fuzz_check_failed(const char *condition, const char *file, int line) {
    dprintf(2, "%s:%d: property failed: %s\n", file, line, condition);
    std::abort();
}

#define FUZZ_CHECK(condition) ((condition) ? (void)0 : fuzz_check_failed(#condition, __FILE__, __LINE__))
