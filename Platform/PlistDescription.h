// The platform's description of a property-list object, as "%@" prints it:
// a text as it is at the top level, numbers in decimal, and containers in the
// old-style form ("(\n    a,\n    b\n)", "{\n    key = value;\n}") with
// nested texts quoted unless they are plain words.
#pragma once

#include <plist/plist.h>

#include <string>

// "(null)" for a null node.
std::string PlistDescription(plist_t node);
