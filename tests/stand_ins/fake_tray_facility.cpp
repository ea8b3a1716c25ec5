// A tray facility module without a desktop, for process-level tests of the tray programs:
// built as libkestrova_tray_qt.so in a folder of its own, it is loaded like the Qt module
// when it lies beside a copy of the program. SIGUSR1 plays the user choosing Quit from the
// menu; the loop also ends when the tray's request to stop arrives, as the real loop does.
// It tells the test what happens on standard output: "shown" when the icon is shown, "quit"
// when it has run the Quit action, "stopped" when the loop ends.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kestrova/tray/facility.hpp"

namespace kestrova::tray {
namespace {

int quit_pipe[2] = {-1, -1};

extern "C" void on_usr1(int) {
  const int saved = errno;
  const char byte = 1;
  static_cast<void>(::write(quit_pipe[1], &byte, 1));
  errno = saved;
}

void say(const char* what) {
  std::printf("%s\n", what);
  std::fflush(stdout);
}

class Icon : public TrayIcon {
 public:
  void set_image(const RgbaImage&) override {}
  void set_tooltip(const std::string&) override {}
  void rebuild_menu() override {}
  void show() override { say("shown"); }
  void notify(const std::string&, const std::string&) override {}
  void stop() override { stopped = true; }
  std::atomic<bool> stopped{false};
};

class Facility : public TrayFacility {
 public:
  std::unique_ptr<TrayIcon> create_icon(const std::string&, const RgbaImage&, const std::string&,
                                        std::vector<MenuEntry> menu) override {
    menu_ = std::move(menu);
    return std::make_unique<Icon>();
  }

  void wake_on(std::intptr_t descriptor) override { wake_ = static_cast<int>(descriptor); }

  void run(TrayIcon& icon, std::function<void(TrayIcon&)> setup,
           std::function<bool()> interrupted) override {
    auto& fake = static_cast<Icon&>(icon);
    if (::pipe(quit_pipe) != 0) return;
    ::signal(SIGUSR1, on_usr1);
    std::thread setup_thread([&] {
      try {
        setup(icon);
      } catch (...) {
      }
    });
    while (!fake.stopped && !(interrupted && interrupted())) {
      pollfd watched[2] = {{quit_pipe[0], POLLIN, 0}, {wake_, POLLIN, 0}};
      // Without a wake-up descriptor the request to stop is looked at in short steps.
      const int ready = ::poll(watched, wake_ >= 0 ? 2 : 1, wake_ >= 0 ? -1 : 50);
      if (ready > 0 && (watched[0].revents & POLLIN) != 0) {
        char byte = 0;
        static_cast<void>(::read(quit_pipe[0], &byte, 1));
        menu_.back().action(icon);  // Quit, the last entry
        say("quit");
      }
    }
    setup_thread.join();
    say("stopped");
  }

 private:
  std::vector<MenuEntry> menu_;
  int wake_ = -1;
};

}  // namespace
}  // namespace kestrova::tray

extern "C" __attribute__((visibility("default"))) kestrova::tray::TrayFacility*
kestrova_create_tray_facility() {
  return new kestrova::tray::Facility();
}
