#include <iostream>

#include "platform/console.h"

std::ostream& StandardOutput() { return std::cout; }
std::ostream& StandardError() { return std::cerr; }
