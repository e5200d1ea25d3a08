// Program entry.
#include "uMain.h"

int main(int argc, char** argv) { return ferrodisk::RunProgram(argc, argv); }
