// Captures what a call prints on standard output and standard error, for tests of log lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace qvl_test {

struct captured {
    std::string out;
    std::string err;
};

template <typename F>
captured capture(F&& f) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    f();
    std::fflush(stdout);
    std::fflush(stderr);
    captured c;
    c.out = testing::internal::GetCapturedStdout();
    c.err = testing::internal::GetCapturedStderr();
    return c;
}

} // namespace qvl_test
