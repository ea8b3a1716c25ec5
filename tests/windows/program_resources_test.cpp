// The programs' resources as Windows itself reads them, under Wine: the version that
// Explorer's properties show (version.dll) and icon 0, which the Start-menu entry, kestrova:
// links and "Apps" name. kestrova.exe and kestrova-tray.exe lie beside this test program.
// (tests/windows/resources_test.py reads the bytes of the same resources with wrestool.)
#include <windows.h>
// shellapi.h needs the types of windows.h.
#include <shellapi.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kestrova/build_settings.hpp"
#include "kestrova/platform/platform.hpp"

namespace kestrova {
namespace {

// The width of an icon's colour bitmap, 0 when it has none.
int icon_width(HICON icon) {
  ICONINFO info{};
  if (GetIconInfo(icon, &info) == FALSE) return 0;
  BITMAP bitmap{};
  const int width = GetObjectW(info.hbmColor, sizeof bitmap, &bitmap) != 0 ? bitmap.bmWidth : 0;
  DeleteObject(info.hbmColor);
  DeleteObject(info.hbmMask);
  return width;
}

TEST(ProgramResources, WindowsReadsTheVersionAndTheIconOfEachProgram) {
  for (const wchar_t* name : {L"kestrova.exe", L"kestrova-tray.exe"}) {
    SCOPED_TRACE(std::filesystem::path(name).string());
    const std::filesystem::path program = platform::executable_path().parent_path() / name;
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(program.c_str(), &ignored);
    ASSERT_GT(size, 0U);
    std::vector<char> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(program.c_str(), 0, size, info.data()));
    void* value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", &value, &length));
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    EXPECT_EQ(std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                  std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                  std::to_string(HIWORD(fixed->dwFileVersionLS)) + "." +
                  std::to_string(LOWORD(fixed->dwFileVersionLS)),
              std::string(build::VERSION) + ".0");
    // Both languages, as a German or an English Windows asks for them.
    for (const wchar_t* table : {L"040704B0", L"040904B0"}) {
      const std::wstring key = std::wstring(L"\\StringFileInfo\\") + table + L"\\ProductName";
      ASSERT_TRUE(VerQueryValueW(info.data(), key.c_str(), &value, &length));
      EXPECT_EQ(std::wstring(static_cast<const wchar_t*>(value)), L"Kestrova");
    }

    // Icon 0 at the shell's two sizes, and the largest image (a PNG) loaded at 256 pixels.
    HICON large = nullptr;
    HICON small = nullptr;
    ASSERT_EQ(ExtractIconExW(program.c_str(), 0, &large, &small, 1), 2U);
    EXPECT_EQ(icon_width(large), GetSystemMetrics(SM_CXICON));
    EXPECT_EQ(icon_width(small), GetSystemMetrics(SM_CXSMICON));
    DestroyIcon(large);
    DestroyIcon(small);
    HMODULE module = LoadLibraryExW(program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module, nullptr);
    auto* jumbo =
        static_cast<HICON>(LoadImageW(module, MAKEINTRESOURCEW(1), IMAGE_ICON, 256, 256, 0));
    ASSERT_NE(jumbo, nullptr);
    EXPECT_EQ(icon_width(jumbo), 256);
    DestroyIcon(jumbo);
    FreeLibrary(module);
  }
}

}  // namespace
}  // namespace kestrova
