// korvel, the desktop program. Its code lives in korvel_shell, so that this file
// instantiates no templates of its own (see the link options of korvel).
#include "shell/program.h"

int main(int argc, char** argv) { return korvel::shell::RunProgram(argc, argv); }
