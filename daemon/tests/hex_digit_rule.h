// The text links' hex digit rule, written from the frame's text form alone, so that the tests and
// the fuzz oracle hold the daemon's digit tables to the rule rather than to themselves.
#ifndef ROVENDALE_TESTS_HEX_DIGIT_RULE_H
#define ROVENDALE_TESTS_HEX_DIGIT_RULE_H

namespace rovendale_test {

// "0"-"9", "A"-"F" and "a"-"f" are the digits 0 to 15; any other character counts as digit 0.
inline int hex_digit_rule(int c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return 0;
}

} // namespace rovendale_test

#endif
