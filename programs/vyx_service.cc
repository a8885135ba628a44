// VyxService: the server as a daemon.
#include "platform/locks.h"

int main() {
  vyx::init_process_locks();
  return 0;
}
