#pragma once

// Plain C++ on purpose: the Windows side of this interface builds without Qt.

#include <string>

namespace quillpost {

/// A file opened for reading: its descriptor, or the system's error number, or the word that it is
/// no regular file (a folder, a FIFO, a device).
struct OpenedFile
{
    int descriptor = -1;
    int error = 0;
    bool regular = true;
};

/// Opens the file at `utf8_path` for reading if it is a regular file. A FIFO or a device is never
/// waited on: opening one for reading would hold the caller until something wrote to it.
OpenedFile open_regular_file(const std::string& utf8_path);

/// Closes a descriptor that open_regular_file gave and nothing has taken over.
void close_file(int descriptor);

} // namespace quillpost
