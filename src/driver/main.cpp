#include "common/messages.h"
#include "driver/driver.h"
#include "platform/platform.h"

int main(int argc, char **argv) {
  platform_start();
  platform_arguments(argc, argv);
#ifdef QUELLBOX_FAULT_INJECTION
  platform_load_fault_settings();
#endif
  // Every early end of the run arrives here as RunExit, so the process ends
  // through one path whatever stopped it.
  int status;
  try {
    status = quellbox_main(argc, argv);
  } catch (const RunExit &stop) {
    status = stop.status;
  }
  process_exit(status);
}
