// A minimal assertion harness for the core's C++ tests.
#pragma once

#include <cstdio>
#include <cstdlib>

// As an inline function, this gives one counter per program, shared by every CHECK in every file
// that includes this header.
inline int& check_failures() {
    static int failures = 0;
    return failures;
}

// A failed condition never stops the test. It prints file, line and condition text, then counts
// the failure. The do-while wrapper lets CHECK act as one statement.
#define CHECK(cond)                                                               \
    do {                                                                          \
        if (!(cond)) {                                                            \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++check_failures();                                                   \
        }                                                                         \
    } while (0)

// This returns 0 when no check failed and 1 otherwise, suitable as main's exit status.
inline int check_report(const char* name) {
    if (check_failures() == 0) {
        std::printf("%s: all checks passed\n", name);
        return 0;
    }
    std::printf("%s: %d checks failed\n", name, check_failures());
    return 1;
}
