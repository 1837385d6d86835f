#pragma once

class QWidget;

namespace quillpost {

/// Shows `window` above the others and active, restoring it when minimised.
void bring_to_front(QWidget& window);

/// Starts the application and runs it; returns the process exit code.
int main(int argc, char** argv);

} // namespace quillpost
