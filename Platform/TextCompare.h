// The platform's case-insensitive text comparison, over UTF-8 texts.
//
// Characters are compared one by one after folding each to lower case (the
// C library's wide-character folding in a UTF-8 locale, so "É" and "é" are the
// same); the order is that of the folded code points, not a locale's
// collation. A byte that is not part of valid UTF-8 equals only the same byte.
#pragma once

#include <string>

// -1, 0 or 1.
int caseInsensitiveCompare(const std::string& a, const std::string& b);
