#include "launcher/launcher.h"

int main(int argc, char** argv) {
  return tellvane::launcher::launcher_main(std::vector<std::string>(argv + 1, argv + argc));
}
