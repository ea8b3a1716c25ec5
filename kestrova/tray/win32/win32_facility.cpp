// The tray facility on Windows, over the shell's notification area (Shell_NotifyIconW): the
// icon made from the RGBA drawing, the hover text, a context menu built each time it opens,
// balloon notifications and a message loop on the calling thread.
//
// Threads: the hidden window that owns the icon belongs to the thread that made the icon,
// which also runs the loop. Every call of the TrayIcon interface, from whatever thread, is
// put on a queue and the window is woken with PostMessage; the window carries the queue out
// in order. The queue dies with the icon, so a call still queued then is dropped.
// First: windows.h defines COLOR_BACKGROUND, a name that icon.hpp uses as well.
#include "kestrova/tray/facility.hpp"
// Then windows.h, and shellapi.h in a block of its own after it: it needs its definitions.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <shellapi.h>

#include "kestrova/platform/thread_annotations.hpp"
#include "kestrova/platform/windows_handle.hpp"
#include "kestrova/platform/windows_text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kestrova::tray {
namespace {

using platform::widen;

constexpr wchar_t kWindowClass[] = L"KestrovaTrayWindow";
constexpr UINT kIconId = 1;
constexpr UINT kCallbackMessage = WM_APP + 1;  // the notification area's reports
constexpr UINT kRunQueueMessage = WM_APP + 2;  // calls waiting in the queue
constexpr UINT kWakeMessage = WM_APP + 3;      // the stop event was signalled
constexpr UINT_PTR kWatchTimer = 1;            // looks at `interrupted` (no stop event)
constexpr UINT_PTR kRetryTimer = 2;            // adds the icon again while the taskbar is away
constexpr UINT kWatchMs = 200;
constexpr UINT kRetryMs = 1000;
constexpr UINT kFirstMenuId = 1;

// szTip holds 128 UTF-16 units, the title of a balloon 64 and its text 256, each with the
// terminating zero.
constexpr std::size_t kTipUnits = 127;
constexpr std::size_t kTitleUnits = 63;
constexpr std::size_t kInfoUnits = 255;

// Copies at most `units` UTF-16 units into the fixed field `target` (which holds units + 1),
// never splitting a surrogate pair.
template <std::size_t N>
void copy_field(wchar_t (&target)[N], const std::wstring& text, std::size_t units) {
  static_assert(N > 0);
  std::size_t length = std::min({text.size(), units, N - 1});
  if (length < text.size() && length > 0 && text[length - 1] >= 0xD800 &&
      text[length - 1] <= 0xDBFF) {
    --length;
  }
  std::copy_n(text.data(), length, target);
  target[length] = L'\0';
}

// Menu texts: "&" would mark the next letter as the access key and a tab would start the
// column of shortcuts, so both are shown as they are.
std::wstring menu_text(const std::string& text) {
  std::wstring shown;
  for (wchar_t c : widen(text)) {
    if (c == L'&') shown += L'&';
    shown += c == L'\t' ? L' ' : c;
  }
  return shown;
}

// The drawing scaled to size x size by averaging the source pixels each target pixel covers
// (with their alpha as weight), so that thin lines stay visible at 16 pixels.
std::vector<std::uint8_t> scaled_bgra(const RgbaImage& image, int size) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(size) * size * 4);
  const double sx = static_cast<double>(image.width()) / size;
  const double sy = static_cast<double>(image.height()) / size;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const int x0 = static_cast<int>(x * sx),
                x1 = std::max(x0 + 1, static_cast<int>((x + 1) * sx));
      const int y0 = static_cast<int>(y * sy),
                y1 = std::max(y0 + 1, static_cast<int>((y + 1) * sy));
      double r = 0, g = 0, b = 0, a = 0;
      int count = 0;
      for (int v = y0; v < y1 && v < image.height(); ++v) {
        for (int u = x0; u < x1 && u < image.width(); ++u) {
          const std::uint8_t* p =
              &image.bytes()[(static_cast<std::size_t>(v) * image.width() + u) * 4];
          r += p[0] * p[3];
          g += p[1] * p[3];
          b += p[2] * p[3];
          a += p[3];
          ++count;
        }
      }
      std::uint8_t* px = &out[(static_cast<std::size_t>(y) * size + x) * 4];
      if (a > 0) {
        px[0] = static_cast<std::uint8_t>(std::lround(b / a));
        px[1] = static_cast<std::uint8_t>(std::lround(g / a));
        px[2] = static_cast<std::uint8_t>(std::lround(r / a));
      }
      px[3] = count > 0 ? static_cast<std::uint8_t>(std::lround(a / count)) : 0;
    }
  }
  return out;
}

// An icon of size x size pixels with its alpha channel: a 32-bit colour bitmap and an
// all-zero mask (the alpha decides what shows).
HICON make_icon(const RgbaImage& image, int size) {
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof(header);
  header.bV5Width = size;
  header.bV5Height = -size;  // rows from the top
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP color = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS,
                                   &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (color == nullptr) return nullptr;
  const std::vector<std::uint8_t> pixels = scaled_bgra(image, size);
  std::copy(pixels.begin(), pixels.end(), static_cast<std::uint8_t*>(bits));
  const std::vector<std::uint8_t> zeros(static_cast<std::size_t>((size + 15) / 16) * 2 * size, 0);
  HBITMAP mask = CreateBitmap(size, size, 1, 1, zeros.data());
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmMask = mask;
  info.hbmColor = color;
  HICON icon = mask != nullptr ? CreateIconIndirect(&info) : nullptr;
  DeleteObject(color);
  if (mask != nullptr) DeleteObject(mask);
  return icon;
}

struct IconHandle {
  HICON handle = nullptr;
  IconHandle() = default;
  explicit IconHandle(HICON h) : handle(h) {}
  IconHandle(const IconHandle&) = delete;
  IconHandle& operator=(const IconHandle&) = delete;
  IconHandle& operator=(IconHandle&& other) noexcept {
    std::swap(handle, other.handle);
    return *this;
  }
  ~IconHandle() {
    if (handle != nullptr) DestroyIcon(handle);
  }
};

class Win32Icon : public TrayIcon {
 public:
  Win32Icon(const RgbaImage& image, const std::string& tooltip, std::vector<MenuEntry> menu)
      : entries_(std::move(menu)),
        image_(image),
        tooltip_(widen(tooltip)),
        taskbar_created_(RegisterWindowMessageW(L"TaskbarCreated")) {
    register_class();
    // A hidden top-level window rather than a message-only one: only top-level windows hear
    // the broadcast that the taskbar has been made again.
    window_ = CreateWindowExW(0, kWindowClass, L"Kestrova", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                              nullptr, GetModuleHandleW(nullptr), this);
    if (window_ == nullptr) {
      throw std::runtime_error("The notification area cannot be used (no window).");
    }
    make_icons();
  }

  ~Win32Icon() override {
    {
      const MutexLock lock(queue_mutex_);
      closed_ = true;
      queue_.clear();
    }
    remove();
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
  }

  void set_image(const RgbaImage& image) override {
    later([this, image] {
      image_ = image;
      make_icons();
      if (added_) modify(NIF_ICON);
    });
  }
  void set_tooltip(const std::string& text) override {
    later([this, text] {
      tooltip_ = widen(text);
      if (added_) modify(NIF_TIP | NIF_SHOWTIP);
    });
  }
  // The menu is made anew from the entries each time it opens; there is nothing to renew.
  void rebuild_menu() override {}
  void show() override {
    later([this] {
      wanted_ = true;
      add();
    });
  }
  void notify(const std::string& message, const std::string& title) override {
    later([this, message, title] { balloon(message, title); });
  }
  void stop() override {
    later([] { PostQuitMessage(0); });
  }

  HWND window() const { return window_; }

  // While the loop runs it looks at `interrupted` when a thread that waits for the stop event
  // posts kWakeMessage, or, without a stop event, every 200 ms. Both reach the window also
  // while a menu is open (the menu's own loop dispatches them).
  void watch(std::function<bool()> interrupted, HANDLE stop_event) {
    interrupted_ = std::move(interrupted);
    if (!interrupted_) {
      KillTimer(window_, kWatchTimer);
      return;
    }
    if (stop_event == nullptr || stop_event == INVALID_HANDLE_VALUE) {
      SetTimer(window_, kWatchTimer, kWatchMs, nullptr);
    }
  }

  // Runs the actions of the default entries (the icon was activated).
  void activate() {
    for (const MenuEntry& entry : entries_) {
      if (entry.is_default && entry.action) run_action(entry);
    }
  }

 private:
  template <typename F>
  void later(F&& work) {
    {
      const MutexLock lock(queue_mutex_);
      if (closed_) return;
      queue_.emplace_back(std::forward<F>(work));
    }
    PostMessageW(window_, kRunQueueMessage, 0, 0);
  }

  void run_queue() {
    for (;;) {
      std::function<void()> work;
      {
        const MutexLock lock(queue_mutex_);
        if (queue_.empty()) return;
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      work();
    }
  }

  static void register_class() {
    static const bool registered = [] {
      WNDCLASSEXW type{};
      type.cbSize = sizeof(type);
      type.lpfnWndProc = &Win32Icon::procedure;
      type.hInstance = GetModuleHandleW(nullptr);
      type.lpszClassName = kWindowClass;
      return RegisterClassExW(&type) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    }();
    if (!registered) {
      throw std::runtime_error("The notification area cannot be used (no window class).");
    }
  }

  // The window's icon rides in its user data. The Win32 API hands both pointers over as
  // integers (LPARAM, the window's LONG_PTR slot); there is no pointer-typed way to them.
  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      // NOLINTNEXTLINE(performance-no-int-to-ptr): the Win32 API's LPARAM, see above
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the Win32 API's LONG_PTR slot, see above
    auto* self = reinterpret_cast<Win32Icon*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self != nullptr) return self->handle(window, message, wparam, lparam);
    return DefWindowProcW(window, message, wparam, lparam);
  }

  LRESULT handle(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == kRunQueueMessage) {
      run_queue();
      return 0;
    }
    if (message == taskbar_created_ && taskbar_created_ != 0) {
      // A new taskbar knows no icons: the shown one is added again.
      added_ = false;
      if (wanted_) add();
      return 0;
    }
    if ((message == WM_TIMER && wparam == kWatchTimer) || message == kWakeMessage) {
      if (interrupted_ && interrupted_()) {
        EndMenu();
        PostQuitMessage(0);
      }
      return 0;
    }
    if (message == WM_TIMER && wparam == kRetryTimer) {
      if (!wanted_ || add()) KillTimer(window_, kRetryTimer);
      return 0;
    }
    if (message == kCallbackMessage) {
      // With version 4 the event is in the low word of lparam and the anchor point, in
      // screen coordinates, in wparam.
      switch (LOWORD(lparam)) {
        case NIN_SELECT:
        case NIN_KEYSELECT:
          activate();
          break;
        case WM_CONTEXTMENU:
          show_menu(static_cast<short>(LOWORD(wparam)), static_cast<short>(HIWORD(wparam)));
          break;
        default:
          break;
      }
      return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
  }

  void make_icons() {
    small_ = IconHandle(make_icon(image_, GetSystemMetrics(SM_CXSMICON)));
    large_ = IconHandle(make_icon(image_, GetSystemMetrics(SM_CXICON)));
  }

  NOTIFYICONDATAW data(UINT flags) const {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof(nid);
    nid.hWnd = window_;
    nid.uID = kIconId;
    nid.uFlags = flags;
    nid.uCallbackMessage = kCallbackMessage;
    nid.hIcon = small_.handle;
    copy_field(nid.szTip, tooltip_, kTipUnits);
    return nid;
  }

  // Adds the icon; while the taskbar is not there (a start at login) it tries again every
  // second, and the taskbar's arrival brings it too.
  bool add() {
    if (added_) return true;
    NOTIFYICONDATAW nid = data(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP);
    if (!Shell_NotifyIconW(NIM_ADD, &nid)) {
      // Still there from before (the taskbar came back without losing it): take it over.
      if (!Shell_NotifyIconW(NIM_MODIFY, &nid)) {
        SetTimer(window_, kRetryTimer, kRetryMs, nullptr);
        return false;
      }
    }
    nid.uVersion = NOTIFYICON_VERSION_4;
    Shell_NotifyIconW(NIM_SETVERSION, &nid);
    added_ = true;
    return true;
  }

  void modify(UINT flags) {
    NOTIFYICONDATAW nid = data(flags);
    Shell_NotifyIconW(NIM_MODIFY, &nid);
  }

  void remove() {
    KillTimer(window_, kRetryTimer);
    if (!added_) return;
    NOTIFYICONDATAW nid = data(0);
    Shell_NotifyIconW(NIM_DELETE, &nid);
    added_ = false;
  }

  void balloon(const std::string& message, const std::string& title) {
    if (!added_) return;  // there is nothing to show it at
    NOTIFYICONDATAW nid = data(NIF_INFO);
    copy_field(nid.szInfo, widen(message), kInfoUnits);
    copy_field(nid.szInfoTitle, widen(title), kTitleUnits);
    nid.dwInfoFlags = NIIF_USER | NIIF_LARGE_ICON;
    nid.hBalloonIcon = large_.handle;
    Shell_NotifyIconW(NIM_MODIFY, &nid);
  }

  void run_action(const MenuEntry& entry) {
    try {
      entry.action(*this);
    } catch (const std::exception& e) {
      // A failed action leaves the tray running; the user sees what failed.
      balloon(e.what(), "Kestrova");
    } catch (...) {
    }
  }

  // Appends the entries to `menu`, each with the number of its place in `chosen`.
  void fill(HMENU menu, const std::vector<MenuEntry>& entries,
            std::vector<const MenuEntry*>& chosen) {
    for (const MenuEntry& entry : entries) {
      const std::wstring text = menu_text(entry.text ? entry.text() : std::string());
      MENUITEMINFOW item{};
      item.cbSize = sizeof(item);
      item.fMask = MIIM_STRING | MIIM_STATE | MIIM_FTYPE | MIIM_ID;
      item.fType = MFT_STRING;
      item.dwTypeData = const_cast<wchar_t*>(text.c_str());
      const bool enabled = !entry.enabled || entry.enabled();
      item.fState = enabled ? MFS_ENABLED : MFS_DISABLED;
      if (entry.is_default) item.fState |= MFS_DEFAULT;
      if (!entry.submenu.empty()) {
        HMENU sub = CreatePopupMenu();
        fill(sub, entry.submenu, chosen);
        item.fMask |= MIIM_SUBMENU;
        item.hSubMenu = sub;
      } else {
        if (entry.radio) {
          item.fType |= MFT_RADIOCHECK;
          if (entry.checked && entry.checked()) item.fState |= MFS_CHECKED;
        }
        chosen.push_back(&entry);
        item.wID = static_cast<UINT>(kFirstMenuId + chosen.size() - 1);
      }
      InsertMenuItemW(menu, GetMenuItemCount(menu), TRUE, &item);
    }
  }

  void show_menu(int x, int y) {
    std::vector<const MenuEntry*> chosen;
    HMENU menu = CreatePopupMenu();
    fill(menu, entries_, chosen);
    POINT at{x, y};
    if (x == 0 && y == 0) GetCursorPos(&at);
    // The menu closes when the user clicks elsewhere only when its owner is in front, and
    // the message after it lets the menu end cleanly (a known rule of TrackPopupMenu).
    SetForegroundWindow(window_);
    const UINT flags =
        TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON |
        (GetSystemMetrics(SM_MENUDROPALIGNMENT) != 0 ? TPM_RIGHTALIGN : TPM_LEFTALIGN);
    const BOOL command = TrackPopupMenuEx(menu, flags, at.x, at.y, window_, nullptr);
    PostMessageW(window_, WM_NULL, 0, 0);
    DestroyMenu(menu);  // its sub-menus with it
    const auto index = static_cast<std::size_t>(command);
    if (index >= kFirstMenuId && index - kFirstMenuId < chosen.size()) {
      const MenuEntry& entry = *chosen[index - kFirstMenuId];
      if (entry.action) run_action(entry);
    }
  }

  std::vector<MenuEntry> entries_;
  RgbaImage image_;
  std::wstring tooltip_;
  const UINT taskbar_created_;
  HWND window_ = nullptr;
  IconHandle small_;
  IconHandle large_;
  bool wanted_ = false;  // show() was called
  bool added_ = false;   // the notification area has the icon
  std::function<bool()> interrupted_;
  Mutex queue_mutex_;
  std::deque<std::function<void()>> queue_ KESTROVA_GUARDED_BY(queue_mutex_);
  bool closed_ KESTROVA_GUARDED_BY(queue_mutex_) = false;
};

class Win32Facility : public TrayFacility {
 public:
  std::unique_ptr<TrayIcon> create_icon(const std::string& name, const RgbaImage& image,
                                        const std::string& tooltip,
                                        std::vector<MenuEntry> menu) override {
    static_cast<void>(name);
    return std::make_unique<Win32Icon>(image, tooltip, std::move(menu));
  }

  void wake_on(std::intptr_t waitable) override { stop_event_ = platform::handle_from(waitable); }

  void run(TrayIcon& icon, std::function<void(TrayIcon&)> setup,
           std::function<bool()> interrupted) override {
    auto& shown = static_cast<Win32Icon&>(icon);
    std::thread setup_thread([&] {
      try {
        setup(icon);
      } catch (...) {  // the remaining steps are skipped; the tray stays
      }
    });
    // The stop event stays signalled once set, so one message is enough; the waiter also
    // ends when the loop is done (`done`).
    const bool waits = interrupted && stop_event_ != nullptr && stop_event_ != INVALID_HANDLE_VALUE;
    HANDLE done = waits ? CreateEventW(nullptr, TRUE, FALSE, nullptr) : nullptr;
    std::thread waiter;
    if (done != nullptr) {
      waiter = std::thread([this, done, window = shown.window()] {
        const HANDLE events[2] = {stop_event_, done};
        if (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0) {
          PostMessageW(window, kWakeMessage, 0, 0);
        }
      });
    }
    shown.watch(std::move(interrupted), done != nullptr ? stop_event_ : nullptr);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    shown.watch(nullptr, nullptr);
    if (done != nullptr) {
      SetEvent(done);
      waiter.join();
      CloseHandle(done);
    }
    setup_thread.join();
  }

 private:
  HANDLE stop_event_ = nullptr;
};

}  // namespace
}  // namespace kestrova::tray

extern "C" __declspec(dllexport) kestrova::tray::TrayFacility* kestrova_create_tray_facility() {
  return new kestrova::tray::Win32Facility();
}
