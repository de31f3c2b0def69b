#include <cstdio>
#include <cstdlib>

#include "app/lifecycle.h"

int main() {
  const int status = tarnvale::app::runService();
  // The broker client's library threads and any push task still run: end the
  // process without running static destructors underneath them.
  std::fflush(nullptr);
  std::_Exit(status);
}
