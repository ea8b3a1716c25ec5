// A small Windows program that loads the tray facility module the way kestrova-tray does,
// shows the icon with a menu of every kind of entry, and is steered by lines on its
// standard input; it reports on standard output, one line an event.
//
//   tray_driver MODULE.dll
//
// Commands:
//   notify TEXT      a balloon titled "Kestrova" with TEXT
//   tooltip TEXT     a new hover text
//   green            the icon with the green needle
//   hide             takes the icon out of the notification area behind the facility's back,
//                    as a taskbar that ends does
//   taskbar-created  broadcasts the message of a new taskbar
//   stop             TrayIcon::stop; reports "stopped MS" with the time the loop took to end
//   interrupt        `interrupted` turns true and the stop event given to wake_on is
//                    signalled, as Ctrl+C does; reports "interrupted MS" likewise
//
// Reports: "ready" once the icon is shown, "menu" when the menu asks the first entry's text
// (it is being built), "activated" when the default entry runs, "radio CODE" when a radio
// entry is chosen, "failed" after the action that throws.
// First: windows.h defines COLOR_BACKGROUND, a name that icon.hpp uses as well.
#include "kestrova/tray/facility.hpp"
// Then windows.h, and shellapi.h in a block of its own after it: it needs its definitions.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <shellapi.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using kestrova::tray::MenuEntry;
using kestrova::tray::TrayIcon;
using Clock = std::chrono::steady_clock;

void report(const std::string& line) { std::cout << line << std::endl; }

std::atomic<bool> interrupted{false};
HANDLE stop_event = nullptr;  // the process's stop wake-up, as the tray program gives it
Clock::time_point asked;

std::vector<MenuEntry> menu(std::string& language) {
  std::vector<MenuEntry> entries;
  entries.push_back({.text =
                         [] {
                           report("menu");
                           return std::string("Server: 127.0.0.1 & more\tfine");
                         },
                     .enabled = [] { return false; }});
  entries.push_back({.text = [] { return std::string("Refresh"); },
                     .action = [](TrayIcon&) { report("activated"); },
                     .is_default = true});
  entries.push_back({.text = [] { return std::string("Fail"); },
                     .action = [](TrayIcon&) -> void {
                       report("failed");
                       throw std::runtime_error("the action failed");
                     }});
  MenuEntry sub{.text = [] { return std::string("Language / Sprache"); }};
  for (const char* code : {"de", "en"}) {
    sub.submenu.push_back({.text = [code] { return std::string(code); },
                           .action =
                               [code, &language](TrayIcon&) {
                                 language = code;
                                 report(std::string("radio ") + code);
                               },
                           .checked = [code, &language] { return language == code; },
                           .radio = true});
  }
  entries.push_back(std::move(sub));
  entries.push_back(
      {.text = [] { return std::string("Quit"); }, .action = [](TrayIcon& icon) { icon.stop(); }});
  return entries;
}

long long since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

void commands(TrayIcon& icon) {
  icon.show();
  report("ready");
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string word = line.substr(0, line.find(' '));
    const std::string rest = line.size() > word.size() ? line.substr(word.size() + 1) : "";
    if (word == "notify") {
      icon.notify(rest, "Kestrova");
    } else if (word == "tooltip") {
      icon.set_tooltip(rest);
    } else if (word == "green") {
      icon.set_image(kestrova::tray::icon_image(kestrova::tray::COLOR_GREEN));
    } else if (word == "hide" || word == "taskbar-created") {
      HWND window = FindWindowW(L"KestrovaTrayWindow", nullptr);
      if (word == "hide") {
        NOTIFYICONDATAW nid{};
        nid.cbSize = sizeof(nid);
        nid.hWnd = window;
        nid.uID = 1;
        report(Shell_NotifyIconW(NIM_DELETE, &nid) ? "hidden" : "not hidden");
      } else {
        SendNotifyMessageW(HWND_BROADCAST, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
      }
    } else if (word == "stop") {
      asked = Clock::now();
      icon.stop();
      return;
    } else if (word == "interrupt") {
      asked = Clock::now();
      interrupted = true;
      SetEvent(stop_event);
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: tray_driver MODULE.dll\n";
    return 2;
  }
  HMODULE module = LoadLibraryA(argv[1]);
  if (module == nullptr) {
    std::cerr << "cannot load " << argv[1] << " (" << GetLastError() << ")\n";
    return 1;
  }
  auto create = reinterpret_cast<kestrova::tray::CreateTrayFacility>(
      reinterpret_cast<void*>(GetProcAddress(module, kestrova::tray::CREATE_TRAY_FACILITY_SYMBOL)));
  if (create == nullptr) {
    std::cerr << "no " << kestrova::tray::CREATE_TRAY_FACILITY_SYMBOL << " in " << argv[1] << "\n";
    return 1;
  }
  try {
    std::unique_ptr<kestrova::tray::TrayFacility> facility(create());
    stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    facility->wake_on(reinterpret_cast<std::intptr_t>(stop_event));
    std::string language = "en";
    std::unique_ptr<TrayIcon> icon =
        facility->create_icon("kestrova", kestrova::tray::icon_image(),
                              "Participation check\nLoading status \u2026", menu(language));
    facility->run(*icon, commands, [] { return interrupted.load(); });
    report((interrupted ? "interrupted " : "stopped ") + std::to_string(since(asked)));
  } catch (const std::exception& e) {
    std::cerr << "tray_driver: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
