// The brisendal executable.
#include "cli/entry.hpp"

int main(int argc, char** argv) { return brisendal::main(argc, argv); }
