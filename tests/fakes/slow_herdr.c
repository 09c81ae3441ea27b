/* A herdr that only takes its time, for floods of tool calls: a compiled
   program, so that ten thousand runs cost little besides their sleep.

   It appends "+" to the file named by SLOW_HERDR_LOG as it starts and "-" as
   it ends (each a line of its own, written at once), so that the most runs
   at one time can be read from the file afterwards; sleeps SLOW_HERDR_MS
   milliseconds (default 20), or less once the file named by SLOW_HERDR_GATE
   exists; and exits 0 having printed nothing, which the client takes for a
   herdr it cannot use. */
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static void note(const char* mark) {
  const char* log = getenv("SLOW_HERDR_LOG");
  if (log == NULL) return;
  int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!write(fd, mark, 2);
  close(fd);
}

int main(void) {
  note("+\n");
  const char* ms = getenv("SLOW_HERDR_MS");
  const char* gate = getenv("SLOW_HERDR_GATE");
  long left = ms ? atol(ms) : 20;
  while (left > 0 && (gate == NULL || access(gate, F_OK) != 0)) {
    long step = gate != NULL && left > 5 ? 5 : left;
    struct timespec t = {step / 1000, (step % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0) {
    }
    left -= step;
  }
  note("-\n");
  return 0;
}
