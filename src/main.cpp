/*
 * Runs the program through QuickStart; main itself handles no arguments.
 */
#include "server/lopak_to.hpp"

int main() { lopak::LopakTo::QuickStart(); }
