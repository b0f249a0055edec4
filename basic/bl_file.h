#pragma once
// File functions on a path. They return false (or -1) on failure and log nothing.
#include <cstdint>
#include <string>

// Opens the file for appending (creating it when missing, keeping an existing file's content) and closes it
// again; true when it could be opened.
bool BlFileCreate(const std::string& path);
// Deletes a file; false for a directory or when nothing was deleted.
bool BlFileDelete(const std::string& path);
// Removes the name; true when it was removed.
bool BlFileUnlink(const std::string& path);
// True when anything (a file or a directory) exists at the path.
bool BlFileIsExist(const std::string& path);
// The size is not determined here: always -1.
int64_t BlFileGetSize(const std::string& path);
// Writes all of text to the descriptor, resuming after interruptions and partial writes; false on failure.
bool BlFileWriteAll(int fd, const std::string& text);
