#pragma once

namespace quillpost {

/// Starts the application and runs it; returns the process exit code.
int main(int argc, char** argv);

} // namespace quillpost
