/*
 * Passes the command line and standard streams to Run, whose result becomes the exit status.
 */
#include "agent/scripts/PellornReader.h"

#include <iostream>

int main(int argc, char* argv[])
{
   return Pellorn::Run(argc, argv, std::cout, std::cerr);
}
