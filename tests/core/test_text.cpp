// File text as messages show it: control bytes escaped, UTF-8 text kept, long text cut.
#include "core/qvl_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Printable, EscapesControlBytesKeepsTextAndCutsLongText) {
    struct text_case {
        std::string in;
        size_t max;
        std::string shown;
    };
    const text_case cases[] = {
        {"func_detail 12 -3.5 C:\\maps\\a.vmf", 80, "func_detail 12 -3.5 C:\\maps\\a.vmf"},
        {"\x1b]0;owned\x07\x1b[2J", 80, "\\x1b]0;owned\\x07\\x1b[2J"},
        {"tab\there\r\nDEL\x7f", 80, "tab\\x09here\\x0d\\x0aDEL\\x7f"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x9a\x82", 80, "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x9a\x82"},
        // a C1 control (CSI) written as UTF-8 or as a bare byte, stray and overlong sequences
        {"\xc2\x9b"
         "2J \x9b \xff \xc0\xaf \xed\xa0\x80",
         80, "\\xc2\\x9b2J \\x9b \\xff \\xc0\\xaf \\xed\\xa0\\x80"},
        {std::string(100, 'A'), 80, std::string(80, 'A') + "..."},
        {"abc\xc3\xa9", 4, "abc\\xc3..."}, // a sequence cut in two is not passed on half
        {"", 80, ""},
    };
    for (const text_case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(qvl::printable(c.in, c.max), c.shown);
    }
}

} // namespace
