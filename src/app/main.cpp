#include "app/lifecycle.h"

int main() { return tarnvale::app::runService(); }
