// vorna-companion: plays the companion mail server's part beside an MTA such as Postfix.
#include "companion/companion_program.h"

int main(int argc, char** argv) {
    return vorna::CompanionMain(argc, argv);
}
