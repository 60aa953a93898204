// Tests of the launcher's Windows resources as the system reads them from a
// module that carries them (this test program links the same compiled
// resource file as the launcher): icon group 1 with the emblem's four
// sizes, the version block and the application manifest.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

#pragma pack(push, 2)
struct GroupIconEntry {
  BYTE width, height, colours, reserved;
  WORD planes, bits;
  DWORD bytes;
  WORD id;
};
struct GroupIconHeader {
  WORD reserved, type, count;
};
#pragma pack(pop)

std::string_view Resource(const wchar_t* type, int id) {
  HMODULE self = GetModuleHandleW(nullptr);
  HRSRC r = FindResourceW(self, MAKEINTRESOURCEW(id), type);
  if (r == nullptr) return {};
  HGLOBAL g = LoadResource(self, r);
  return std::string_view(static_cast<const char*>(LockResource(g)), SizeofResource(self, r));
}

TEST(ResourcesTest, IconGroupOneHoldsTheEmblemAtFourSizes) {
  const std::string_view group = Resource(RT_GROUP_ICON, 1);
  ASSERT_GE(group.size(), sizeof(GroupIconHeader));
  GroupIconHeader h;
  std::memcpy(&h, group.data(), sizeof h);
  EXPECT_EQ(h.type, 1);
  ASSERT_EQ(h.count, 4);
  ASSERT_EQ(group.size(), sizeof h + h.count * sizeof(GroupIconEntry));
  std::vector<int> sizes;
  for (int i = 0; i < h.count; ++i) {
    GroupIconEntry e;
    std::memcpy(&e, group.data() + sizeof h + i * sizeof e, sizeof e);
    sizes.push_back(e.width == 0 ? 256 : e.width);
    EXPECT_EQ(e.width, e.height);
    EXPECT_EQ(e.bits, 32);
    // Each image is there, as the PNG the artwork made.
    const std::string_view image = Resource(RT_ICON, e.id);
    EXPECT_EQ(image.size(), e.bytes);
    EXPECT_TRUE(image.starts_with("\x89PNG\r\n\x1a\n"));
  }
  EXPECT_EQ(sizes, (std::vector<int>{256, 48, 32, 16}));
  // The system makes an icon of it at a size it asks for.
  HICON icon = static_cast<HICON>(
      LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON, 32, 32, 0));
  EXPECT_NE(icon, nullptr);
  if (icon != nullptr) DestroyIcon(icon);
}

TEST(ResourcesTest, VersionBlockNamesTheLauncher) {
  wchar_t path[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, path, MAX_PATH), 0u);
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path, &ignored);
  ASSERT_GT(size, 0u);
  std::vector<char> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(path, 0, size, block.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
  EXPECT_EQ(fixed->dwFileVersionMS, (1u << 16) | 0u);
  EXPECT_EQ(fixed->dwFileVersionLS, (8u << 16) | 0u);
  EXPECT_EQ(fixed->dwProductVersionMS, (1u << 16) | 0u);
  EXPECT_EQ(fixed->dwProductVersionLS, (8u << 16) | 0u);
  const std::pair<const wchar_t*, const wchar_t*> strings[] = {
      {L"CompanyName", L"Quillfen"},
      {L"FileDescription", L"Quillfen - Tarnwick launcher"},
      {L"FileVersion", L"1.0.8"},
      {L"InternalName", L"Quillfen"},
      {L"OriginalFilename", L"Quillfen.exe"},
      {L"ProductName", L"Quillfen - Tarnwick"},
      {L"ProductVersion", L"1.0.8"},
  };
  for (const auto& [name, want] : strings) {
    const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    wchar_t* value = nullptr;
    ASSERT_TRUE(VerQueryValueW(block.data(), key.c_str(), reinterpret_cast<void**>(&value), &len))
        << "no " << std::string(name, name + wcslen(name));
    EXPECT_EQ(std::wstring(value), want);
  }
}

TEST(ResourcesTest, ManifestAsksForTheLauncherSettings) {
  const std::string manifest(Resource(RT_MANIFEST, 1));
  ASSERT_FALSE(manifest.empty());
  for (const char* part : {
           "name=\"Quillfen.Launcher\" version=\"1.0.0.0\"",
           "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>",
           ">PerMonitorV2</dpiAwareness>",
           ">true</dpiAware>",
           ">true</longPathAware>",
           "<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>",
           "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
       }) {
    EXPECT_NE(manifest.find(part), std::string::npos) << part;
  }
  // The system took the manifest for this process: per-monitor DPI
  // awareness (version 2 where the system offers it).
  const DPI_AWARENESS awareness =
      GetAwarenessFromDpiAwarenessContext(GetThreadDpiAwarenessContext());
  EXPECT_EQ(awareness, DPI_AWARENESS_PER_MONITOR_AWARE);
}

}  // namespace
