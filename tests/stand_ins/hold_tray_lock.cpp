// Takes the tray lock of the data directory given as the first argument, says "held" or
// "busy" on standard output and then, when it holds the lock:
//   "wait"         sleeps until it is killed;
//   "none"         ends at once;
//   "spawn-exit"   starts `sleep 30` (which inherits every open descriptor that is not
//                  close-on-exec), prints the child's pid and ends at once.
#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "kestrova/tray/instance_lock.hpp"

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  auto lock = kestrova::tray::acquire_tray_instance(argv[1]);
  std::printf("%s\n", lock ? "held" : "busy");
  std::fflush(stdout);
  if (!lock) return 0;
  const std::string mode = argv[2];
  if (mode == "spawn-exit") {
    pid_t pid = 0;
    char sleep_name[] = "sleep";
    char seconds[] = "30";
    char* child_argv[] = {sleep_name, seconds, nullptr};
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid, "sleep", &files, nullptr, child_argv, environ) != 0) return 3;
    std::printf("%d\n", static_cast<int>(pid));
    std::fflush(stdout);
    std::_Exit(0);  // no destructor: only the system's closing of descriptors releases
  }
  if (mode != "wait") return 0;  // "none": only tell whether the lock was free
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
