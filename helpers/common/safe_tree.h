// Paths below a directory descriptor, walked one component at a time with
// O_NOFOLLOW, so nothing the helpers read or write is reached through a
// symbolic link. Paths are relative, "/"-separated, with no empty, "." or
// ".." component. Answers -1 with errno set on failure.
#pragma once

#include <string>

namespace orvexhelper {

// The directory, its missing components made with mode 0755 when create is set.
int openDirectoryBelow(int root, const std::string& path, bool create);
// A regular file for reading.
int openFileBelow(int root, const std::string& path);
// The part before the last "/" ("" for none) and the part after it.
std::string parentOf(const std::string& path);
std::string baseOf(const std::string& path);

}  // namespace orvexhelper
