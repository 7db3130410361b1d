/*
 * Ends a failed run with status 2, after printing the shared error count.
 */
#include "driver/messages.h"

#include "platform/platform.h"

MessagesState messages;

void abort_run() {
  con_printf("\nquellbox: error - aborted, file may be corrupt.");
  ++messages.error_count;
  con_printf("\nquellbox: found %i errors\n", messages.error_count);
  process_exit(2);
}

void abort_on_write_failure() {
  con_printf("\nquellbox: error - can't write file, disk full?");
  // abort_run counts once more, so a first failure reports 2 errors.
  ++messages.error_count;
  abort_run();
}
