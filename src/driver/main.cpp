#include "driver/driver.h"
#include "platform/platform.h"

int main(int argc, char **argv) {
  platform_start();
  platform_arguments(argc, argv);
#ifdef QUELLBOX_FAULT_INJECTION
  platform_load_fault_settings();
#endif
  process_exit(quellbox_main(argc, argv));
}
