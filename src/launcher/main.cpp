#include "launcher/launcher.h"
#include "support/stdio_utf8.h"

int main(int argc, char** argv) {
  return tellvane::launcher::launcher_main(tellvane::program_arguments(argc, argv));
}
