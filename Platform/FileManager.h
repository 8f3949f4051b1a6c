// The default file manager's item operations.
#pragma once

#include <string>
#include <vector>

namespace platform {

// Whether any item (a dangling link too) exists at path.
bool fileExistsAtPath(const std::string& path);
// Whether what path resolves to (links followed) exists, and whether it is a folder.
bool fileExistsAtPathIsDirectory(const std::string& path, bool* isDirectory);
// Removes the item, a folder with everything in it; links are removed, not followed.
bool removeItemAtPath(const std::string& path);
// Copies a file, link or folder tree to a path where nothing exists yet.
bool copyItemAtPath(const std::string& source, const std::string& destination);
// Whether the two paths name the same existing item (links not followed: a
// link is an item of its own; hard links to one file are one item).
bool isSameItem(const std::string& a, const std::string& b);
// Whether the item at path, or what path resolves to, is the item at folder or
// lies below it: removing folder would take it away. Both are compared with
// every folder above them resolved (links, "." and ".."); folder's own last
// component is not followed, since removing a link leaves its target.
bool isWithinItem(const std::string& path, const std::string& folder);

// Creates a folder (mode 0777 less the umask), with its missing parents when
// intermediates is set. True when it was created, or already is a folder and
// intermediates is set.
bool createDirectoryAtPath(const std::string& path, bool withIntermediateDirectories);
// Moves (renames) an item to a path where nothing exists; never replaces an
// item. Across file systems the item is copied and the source then removed.
// On failure error, when given, receives the reason.
bool moveItemAtPath(const std::string& source, const std::string& destination,
                    std::string* error = nullptr);
// The names of a folder's entries without "." and "..", sorted by byte value;
// empty when it cannot be read.
std::vector<std::string> contentsOfDirectoryAtPath(const std::string& path);

}  // namespace platform
