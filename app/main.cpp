// Korvex Helmsman: the program takes no arguments; its configuration is the settings
// form, kept in the home folder.
#include "app/program.hpp"

int main() { korvex::program_main(korvex::ProgramConfig{}); }
