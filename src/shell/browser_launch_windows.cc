/*
 * Finds Edge through the registry and the program directories, and starts programs or opens
 * targets through the Windows API. Text is UTF-8 at the public functions and UTF-16 inside,
 * converted by Widen and Narrow at the border. StartDetached returns once the process exists and
 * leaves its handle to a detached thread; OpenInDefaultBrowser goes through the shell instead and
 * keeps no process to wait for.
 */
#include <windows.h>
// After windows.h:
#include <objbase.h>
#include <shellapi.h>

#include <thread>

#include "base/logger.h"
#include "platform/process_runner_command_line.h"
#include "platform/windows/system_text.h"
#include "shell/browser_launch.h"

namespace korvel::shell {
namespace {

using platform::windows::Narrow;
using platform::windows::SystemError;
using platform::windows::Widen;

bool isFile(const std::wstring& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// The default value of Edge's App Paths key: the full path of msedge.exe.
std::wstring registeredEdge(HKEY root) {
  constexpr wchar_t kKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
  DWORD size = 0;
  // The first call only asks for the size, which is in bytes and includes the terminating null.
  if (RegGetValueW(root, kKey, nullptr, RRF_RT_REG_SZ, nullptr, nullptr, &size) != ERROR_SUCCESS) {
    return L"";
  }
  std::wstring path(size / sizeof(wchar_t), L'\0');
  if (RegGetValueW(root, kKey, nullptr, RRF_RT_REG_SZ, nullptr, path.data(), &size) !=
      ERROR_SUCCESS) {
    return L"";
  }
  // Cuts the text at its null; otherwise the null would be the last character and the closing
  // quote would not be seen.
  path.resize(wcsnlen(path.c_str(), path.size()));
  // Some installers register the path in quotes.
  if (path.size() >= 2 && path.front() == L'"' && path.back() == L'"') {
    path = path.substr(1, path.size() - 2);
  }
  return path;
}

std::wstring environmentVariable(const wchar_t* name) {
  // With no buffer the call returns the size including the null, and with one the length without
  // it: a value of 5 characters gives 6, then 5, so the resize drops the terminator.
  DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return L"";
  std::wstring value(size, L'\0');
  value.resize(GetEnvironmentVariableW(name, value.data(), size));
  return value;
}

}  // namespace

std::string FindAppWindowBrowser() {
  // The user's own registration goes before the machine's. A registered path whose file is gone
  // does not end the search.
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    std::wstring path = registeredEdge(root);
    if (!path.empty() && isFile(path)) return Narrow(path);
  }
  for (const wchar_t* variable : {L"ProgramFiles(x86)", L"ProgramFiles"}) {
    std::wstring dir = environmentVariable(variable);
    if (dir.empty()) continue;
    std::wstring path = dir + L"\\Microsoft\\Edge\\Application\\msedge.exe";
    if (isFile(path)) return Narrow(path);
  }
  return "";
}

Error StartDetached(const platform::Command& command) {
  std::wstring program = Widen(command.program);
  // CreateProcessW takes one command line instead of a list and may write into it, so it needs a
  // modifiable string of its own.
  std::wstring command_line = Widen(platform::WindowsCommandLine(command.program, command.args));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // No handles inherited, a window shown the usual way, our environment.
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &si, &pi)) {
    return Wrapf(SystemError(GetLastError()), "exec: \"{}\"", command.program);
  }
  // Closing this handle does not affect the running thread. The process handle now belongs to the
  // waiting thread, which closes it after reading the exit code.
  CloseHandle(pi.hThread);
  HANDLE process = pi.hProcess;
  std::string name = command.program;
  std::thread([process, name] {
    WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    Logf("App window: {} ended with exit status {}", name, code);
  }).detach();
  return {};
}

Error OpenInDefaultBrowser(const std::string& target) {
  // ShellExecuteW may hand the URL to a COM server of the browser.
  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  HINSTANCE result =
      ShellExecuteW(nullptr, L"open", Widen(target).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  // S_FALSE, meaning COM was already initialized on this thread, counts as success and needs its
  // CoUninitialize too; a failed call must not be balanced.
  if (SUCCEEDED(com)) CoUninitialize();
  // The result is a number in the guise of a handle: values above 32 mean success.
  auto code = reinterpret_cast<INT_PTR>(result);
  if (code <= 32) {
    return Wrapf(SystemError(static_cast<unsigned long>(
                     code == SE_ERR_NOASSOC ? ERROR_NO_ASSOCIATION : GetLastError())),
                 "open the default browser");
  }
  return {};
}

}  // namespace korvel::shell
