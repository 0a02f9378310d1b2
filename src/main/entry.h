#pragma once
// The process entry: assembles the application and hands the main thread to its event loop.

namespace tessaroke::main {

int run(int argc, char** argv);

}  // namespace tessaroke::main
