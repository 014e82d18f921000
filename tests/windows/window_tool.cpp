// Reads and presses the windows of another program in the same Wine
// prefix, for the dialog's test: Windows' own calls see the controls that
// X cannot.
//
//   window_tool texts            every visible window's and control's text
//   window_tool click LABEL      presses the visible button labelled LABEL
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string Utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

std::wstring Wide(const char* text) {
  const int size = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  std::wstring out(size_t(size > 0 ? size - 1 : 0), L'\0');
  if (size > 1) MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), size);
  return out;
}

std::wstring TextOf(HWND window) {
  // WM_GETTEXT, not GetWindowText: the latter reads no control of another
  // process.
  const LRESULT length = SendMessageW(window, WM_GETTEXTLENGTH, 0, 0);
  std::wstring text(size_t(length) + 1, L'\0');
  SendMessageW(window, WM_GETTEXT, WPARAM(text.size()), LPARAM(text.data()));
  text.resize(wcslen(text.c_str()));
  return text;
}

std::wstring ClassOf(HWND window) {
  wchar_t name[256] = {};
  GetClassNameW(window, name, 256);
  return name;
}

// Every visible top-level window of the desktop and its controls.
std::vector<HWND> Windows() {
  std::vector<HWND> all;
  EnumWindows(
      [](HWND top, LPARAM list) -> BOOL {
        if (!IsWindowVisible(top)) return TRUE;
        auto* windows = reinterpret_cast<std::vector<HWND>*>(list);
        windows->push_back(top);
        EnumChildWindows(
            top,
            [](HWND child, LPARAM inner) -> BOOL {
              if (IsWindowVisible(child)) reinterpret_cast<std::vector<HWND>*>(inner)->push_back(child);
              return TRUE;
            },
            list);
        return TRUE;
      },
      LPARAM(&all));
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "texts" && argc == 2) {
    for (HWND window : Windows())
      std::printf("%s\t%s\t%s\n", GetParent(window) ? "control" : "window", Utf8(ClassOf(window)).c_str(),
                  Utf8(TextOf(window)).c_str());
    return 0;
  }
  if (command == "click" && argc == 3) {
    const std::wstring label = Wide(argv[2]);
    for (HWND window : Windows()) {
      if (!GetParent(window) || _wcsicmp(ClassOf(window).c_str(), L"Button") != 0) continue;
      std::wstring text = TextOf(window);
      // A mnemonic's & is not part of the label.
      for (size_t at = text.find(L'&'); at != std::wstring::npos; at = text.find(L'&', at)) text.erase(at, 1);
      if (text != label) continue;
      // Posted: the press may open a modal window that would hold a
      // sent message until it is closed.
      PostMessageW(window, BM_CLICK, 0, 0);
      return 0;
    }
    std::fprintf(stderr, "window_tool: no button \"%s\"\n", argv[2]);
    return 1;
  }
  std::fprintf(stderr, "usage: window_tool texts | click LABEL\n");
  return 64;
}
